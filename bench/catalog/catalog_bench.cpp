// What the first menu pays for the lazy catalog, and what each menu text costs afterwards.

#include <benchmark/benchmark.h>

#include "quilmet/catalog/catalog.hpp"
#include "quilmet/catalog/negotiate.hpp"
#include "quilmet/catalog/translate.hpp"

namespace {

using namespace quilmet::catalog;

// Each iteration calls the builder directly, so every pass measures a whole build.
void build_catalog(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(build_translation_catalog());
}
BENCHMARK(build_catalog)->Unit(benchmark::kMillisecond);

// The key is the same as in translate_with_fallback, so the two timings differ only by what the
// longer tag costs.
void translate_direct(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(translate("zh-TW", "app.quit_quilmet"));
}
BENCHMARK(translate_direct);

void translate_with_fallback(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(translate("zh-Hant-TW-x-foo", "app.quit_quilmet"));
}
BENCHMARK(translate_with_fallback);

// Negotiation alone, with no text lookup, on a tag with an underscore and a lower-case suffix.
void negotiate_tag(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(negotiate_ui_language("en_US-posix"));
}
BENCHMARK(negotiate_tag);

}  // namespace

BENCHMARK_MAIN();
