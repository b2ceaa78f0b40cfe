// A site policy's host list made into rules: 100,000 hosts paired with 512 (the most a session carries)
// in the same iteration; the "ratio" counter is the time per host of the long list divided by the time
// per host of the short one ("many_ms" and "few_ms" are one pass of each). Work that grows with the
// list's square shows as a ratio in the hundreds; the goal is at most 2.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "browser/browser_policy_store.hpp"

namespace {

std::vector<std::string> hosts(std::size_t count) {
    std::vector<std::string> list;
    list.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        list.push_back("site" + std::to_string(i) + ".example");
    }
    return list;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void LongHostListVsSessionSized(benchmark::State& state) {
    const auto many = hosts(100000);
    const auto few = hosts(512);
    constexpr std::size_t kRounds = 100000 / 512;
    double manySeconds = 0;
    double fewSeconds = 0;
    for (auto _ : state) {
        // A store each, so neither timing includes freeing the other's rules; the short list is made
        // into rules as many times as it takes to cover as many hosts, so both run warm.
        quenlith::browser::BrowserPolicyStore manyStore;
        quenlith::browser::BrowserPolicyStore fewStore;
        auto t0 = std::chrono::steady_clock::now();
        for (std::size_t round = 0; round < kRounds; ++round) {
            fewStore.replaceSitePolicy("blocklist", few, {});
        }
        auto t1 = std::chrono::steady_clock::now();
        manyStore.replaceSitePolicy("blocklist", many, {});
        auto t2 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(manyStore.snapshot().size());
        benchmark::DoNotOptimize(fewStore.snapshot().size());
        fewSeconds += seconds(t1 - t0);
        manySeconds += seconds(t2 - t1);
    }
    state.counters["many_ms"] = manySeconds * 1000 / static_cast<double>(state.iterations());
    state.counters["few_ms"] = fewSeconds * 1000 / static_cast<double>(state.iterations() * kRounds);
    state.counters["ratio"] = (manySeconds / static_cast<double>(many.size())) / (fewSeconds / static_cast<double>(few.size() * kRounds));
}
BENCHMARK(LongHostListVsSessionSized)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
