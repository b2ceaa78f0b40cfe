#pragma once

#include <cstdlib>
#include <string_view>

#include <benchmark/benchmark.h>

namespace quenlith::bench {

// The cleanup check runs every benchmark with QUENLITH_BENCH_BRIEF set: it needs each path that makes
// files to run once, not a figure. A benchmark's own minimum time or iteration count would override the
// command line's, so they are set through these and shrink to one pass in such a run.
inline bool briefRun() {
    const char* value = std::getenv("QUENLITH_BENCH_BRIEF");
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

template <int Milliseconds> void minTime(benchmark::internal::Benchmark* benchmark) {
    if (briefRun()) {
        benchmark->Iterations(1);
    } else {
        benchmark->MinTime(Milliseconds / 1000.0);
    }
}

template <int Count> void iterations(benchmark::internal::Benchmark* benchmark) {
    benchmark->Iterations(briefRun() ? 1 : Count);
}

} // namespace quenlith::bench
