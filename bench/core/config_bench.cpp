// Loading config.toml: a large file of 50 device entries with bindings, per-application tables and
// action rings, at schema 3 (every migration runs, direct entries merge) and at schema 7, and a
// small file.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "quilmet/core/config.hpp"
#include "quilmet/runtime/log.hpp"

namespace {

using quilmet::core::config::parse_config_toml;

// One device entry; at old schemas pairs of entries name one device by two direct keys.
std::string device_entry(int i, std::uint32_t version) {
    // Below schema 5 entries 2 and 3 become direct:046d:b000:serial:00000001 and
    // direct:046d:b001:serial:00000001: one serial under two product ids. From schema 5 on, six
    // slots fill a receiver, so entry 7 is receiver:00000001:slot:2. Either way no name repeats,
    // which matters because TOML rejects a table defined twice.
    const std::string name = version < 5
                                 ? fmt::format("direct:046d:{:04x}:serial:{:08x}", 0xb000 + i % 2, i / 2)
                                 : fmt::format("receiver:{:08x}:slot:{}", i / 6, i % 6 + 1);
    std::string out = fmt::format("[devices.\"{}\"]\n", name);
    // The keys from here to links belong to the device's own table, so they must stay ahead of the
    // first sub-table header; a key placed after [....identity] would land in that table instead.
    out += fmt::format("custom_name = \"Device {}\"\ndpi = {}\ndpi_presets = [800, 1600, 3200]\n", i,
                       800 + 100 * i);
    out += "invert_scroll = false\nscroll_resolution = \"high\"\nthumbwheel_sensitivity = 30\n";
    out += "smartshift = { mode = \"ratchet\", auto_disengage = 20, tunable_torque = 40 }\n";
    out += "lighting = { enabled = true, color = \"#00FF88\", brightness = 70 }\n";
    // Written for the schema 3 file and left out of the schema 7 one.
    if (version < 4) out += "gesture_owner = \"GestureButton\"\n";
    // Doubled braces are fmt's escape for literal ones; the strings appended without fmt::format
    // use single braces. Entry 3 links to receiver:0000a003:slot:1, so each entry has its own link
    // key.
    out += fmt::format("links = {{ \"receiver:{:08x}:slot:{}\" = {{ overrides = {{ dpi = 1200 }} }} }}\n",
                       0xa000 + i, 1);
    out += fmt::format("[devices.\"{}\".identity]\n", name);
    out += "display_name = \"MX Master 3S\"\nkind = \"mouse\"\n";
    out +=
        "capabilities = { buttons = true, pointer = true, lighting = false, scroll_inversion = true, "
        "thumbwheel = true }\n";
    out += fmt::format("[devices.\"{}\".bindings]\n", name);
    out += "Back = { short = \"MouseBack\", long = { CustomShortcut = \"Cmd+Shift+Z\" } }\n";
    out += "Forward = \"BrowserForward\"\nMiddleClick = \"MissionControl\"\n";
    out +=
        "GestureButton = { Up = \"MissionControl\", Down = \"ShowDesktop\", Left = \"PrevTab\", Right = "
        "\"NextTab\", Click = \"AppExpose\" }\n";
    out +=
        "ThumbwheelScrollUp = \"HorizontalScrollRight\"\nThumbwheelScrollDown = \"HorizontalScrollLeft\"\n";
    out +=
        "DpiToggle = { Workflow = [{ TypeText = \"hello\" }, { Delay = { millis = 100 } }, { PressKey = "
        "\"Cmd+V\" }] }\n";
    out += fmt::format("[devices.\"{}\".per_app_bindings]\n", name);
    out += "\"com.apple.Safari\" = { Back = \"BrowserBack\", Forward = \"BrowserForward\" }\n";
    out +=
        "\"com.microsoft.VSCode\" = { Back = { CustomShortcut = \"Ctrl+Shift+Tab\" }, ThumbwheelScrollUp = "
        "\"HorizontalScrollRight\" }\n";
    out += "\"exe:notepad.exe\" = { MiddleClick = \"Paste\" }\n";
    // Odd entries turn haptics on, even ones off.
    out += fmt::format("[devices.\"{}\".action_ring]\nhaptics = {}\n", name, i % 2 ? "true" : "false");
    out += fmt::format("[devices.\"{}\".action_ring.default.slots]\n", name);
    out +=
        "Top = { action = \"Copy\", icon = \"Copy\" }\nRight = { action = \"Paste\", label = \"Paste it\" }\n"
        "Bottom = { action = { RunShellCommand = \"open -a Terminal\" } }\nLeft = { action = \"Undo\" }\n";
    out += fmt::format("[devices.\"{}\".action_ring.per_app.\"com.apple.Finder\".slots]\n", name);
    out += "Top = { action = \"NewTab\" }\nBottom = { action = \"CloseTab\" }\n";
    return out;
}

// schema_version has to come before the first table header to be a top-level key. The same number
// goes to device_entry, so the names and old keys match the declared schema.
std::string large_file(std::uint32_t version) {
    std::string out = fmt::format("schema_version = {}\n", version);
    out += "[app_settings]\nsmooth_scroll = true\nvertical_scroll_sensitivity = 20\nappearance = \"dark\"\n";
    out += "[keyboard.bindings]\n\"cmd+f5\" = \"PlayPause\"\n\"f6\" = \"NextTrack\"\n";
    for (int i = 0; i < 50; ++i) out += device_entry(i, version);
    return out;
}

const std::string SMALL =
    "schema_version = 7\n[app_settings]\nlaunch_at_login = false\n"
    "[devices.\"receiver:1a2b3c4d:slot:1\"]\ndpi = 1600\nbindings = { Back = \"Copy\", Forward = \"Paste\" "
    "}\n";

// Parses once before timing, so a text that fails to load is reported with its error instead of
// being timed as a quick failure.
void run(benchmark::State& state, const std::string& text) {
    quilmet::log::set_filter("off");  // the merges of the old file warn
    if (auto r = parse_config_toml("/bench/config.toml", text); !r) {
        state.SkipWithError(fmt::format("the file does not load: {}", r.error()).c_str());
        return;
    }
    // The result is destroyed at the end of each iteration, so its teardown is timed along with
    // the parse.
    for (auto _ : state) {
        auto r = parse_config_toml("/bench/config.toml", text);
        benchmark::DoNotOptimize(r);
    }
    // Gives throughput in bytes per second, which makes files of different sizes comparable.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The text is built once as the argument, before the timed loop starts.
void BM_LargeSchema3(benchmark::State& state) {
    run(state, large_file(3));
}
void BM_LargeSchema7(benchmark::State& state) {
    run(state, large_file(7));
}
void BM_Small(benchmark::State& state) {
    run(state, SMALL);
}

BENCHMARK(BM_LargeSchema3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeSchema7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Small)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
