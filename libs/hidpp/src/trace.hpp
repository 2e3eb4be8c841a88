#pragma once

#include "quilmet/runtime/log.hpp"

// Like log::trace, but the fields are built only when the target traces: this runs per report
// and per request.
#define QUILMET_HIDPP_TRACE(target, message, ...)                                   \
    do {                                                                            \
        if (::quilmet::log::enabled(::quilmet::log::Level::Trace, target))          \
            ::quilmet::log::write(::quilmet::log::Level::Trace, target, message, __VA_ARGS__); \
    } while (0)
