/*
 * Gives each Space test a simulated platform in a known state. SpacesFixture installs the
 * simulated input and Spaces calls, captures the logs and empties the process-wide cells around
 * each test, so that nothing looked up against one model carries into the next. The free functions
 * build the CFValue trees a test can hand to the model in place of its own display array.
 */
#pragma once
// The Spaces model with the input stand-ins, fresh framework and symbol cells, and builders for the
// Space data the model's SLSCopyManagedDisplaySpaces hands out.

#include <string>

#include "quilmet/inject/private_symbols.hpp"
#include "quilmet/inject/spaces.hpp"
#include "quilmet/platform/sim/input_platform.hpp"
#include "quilmet/platform/sim/private_calls.hpp"
#include "quilmet/testing/log_capture.hpp"

namespace quilmet::inject::test {

using platform::sim::CFValue;
using platform::sim::CFValueArray;
using platform::sim::CFValueDictionary;

inline CFValue number(std::int64_t n) { return {n}; }
inline CFValue text(std::string s) { return {std::move(s)}; }
// Type 0 is one the reading accepts; pass another to test how it is treated.
inline CFValue space(std::int64_t id, std::int64_t type = 0) {
    return {CFValueDictionary{{"type", number(type)}, {"id64", number(id)}}};
}
inline CFValue display_entry(std::string identifier, CFValueArray spaces) {
    return {CFValueDictionary{{"Display Identifier", text(std::move(identifier))}, {"Spaces", {std::move(spaces)}}}};
}

inline constexpr const char* kUuid = "37D8832A-2D66-02CA-B9F7-8F30A301B230";

class SpacesFixture {
public:
    SpacesFixture() { reset_cells(); }
    // The body runs before the members are destroyed, so the cells are emptied while the simulated
    // calls are still installed.
    ~SpacesFixture() { reset_cells(); }
    static void reset_cells() {
        application_services_cell().reset_for_tests();
        skylight_cell().reset_for_tests();
        reset_skylight_symbols_for_tests();
    }

    platform::sim::SimPrivateCalls& model() { return *spaces.calls.private_calls; }
    platform::sim::SimCoreFoundation& cf() { return *spaces.calls.core_foundation; }
    platform::sim::SimWorkspace& workspace() { return *spaces.workspace; }
    platform::sim::SimEvents& events() { return *input.events; }
    // Nothing the reading took is left alive or misused.
    bool cf_clean() { return cf().live_objects() == 0 && cf().misuses() == 0; }

    // Must stay ahead of spaces, which is built from its events.
    platform::sim::ScopedSimInput input;
    platform::sim::ScopedSimSpaces spaces{input.events};
    testing::LogCapture logs;
};

}  // namespace quilmet::inject::test
