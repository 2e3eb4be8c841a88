// Arbitrary bytes as the QUILMET_LOG value: the filter always comes out (a bad value is "info"),
// and asking it about any level and target inside or outside a span never fails.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "quilmet/runtime/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quilmet::log;
    const std::string value(reinterpret_cast<const char*>(data), size);
    const auto parsed = Filter::try_parse(value);
    const Filter filter = Filter::from_variable(value);
    if (!parsed && filter.enabled(Level::Debug, "a")) std::abort();  // a rejected value is "info"
    const std::vector<SpanView> spans = {SpanView{"RPC", {{"rpc.method", "status"}}}};
    for (const char* target : {"", "a", "hidpp::channel", "quilmet_agent::logging"}) {
        for (Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
            const bool outside = filter.enabled(level, target);
            const bool inside = filter.enabled(level, target, spans);
            // Whatever passes somewhere must be let through by the quick check.
            if ((outside || inside) && !filter.may_pass(level, target)) std::abort();
            if ((outside || inside) && level < filter.most_verbose()) std::abort();
        }
    }
    return 0;
}
