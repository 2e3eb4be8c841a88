#include "quilmet/agent-core/runtime/hook_handler.hpp"

#include <gtest/gtest.h>
