// The statistics overview over a full completed-session list (2000 records, a year of sessions) paired
// with one strict parse of the same list in the same iteration; the "ratio" counter is the overview's
// time divided by the parse's (the goal is at most 2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "app_backend/stats_overview.hpp"
#include "storage/quenlith_strict_json.hpp"

namespace {

using quenlith::storage::JSONValue;
using quenlith::storage::QuenlithStrictJSON;

constexpr double kNow = 1775030400; // 2026-04-01T08:00:00Z

// Records as the session history writes them, ending at spread times over the year before `kNow`.
std::string makeList() {
    JSONValue records = JSONValue::array();
    std::uint64_t seed = 7;
    auto next = [&seed] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return seed >> 33;
    };
    for (int i = 0; i < 2000; ++i) {
        const double end = kNow - static_cast<double>(next() % (365 * 86400));
        const auto focus = static_cast<std::int64_t>(next() % 7200);
        records.push_back(JSONValue{
            {"ts_start", end - static_cast<double>(focus)},
            {"ts_end", end},
            {"duration_min_planned", static_cast<std::int64_t>(focus / 60 + 5)},
            {"focus_seconds", focus},
            {"goal", "Write the chapter on tidal energy " + std::to_string(next() % 1000)},
            {"completed_naturally", next() % 3 != 0},
            {"blocked_count", static_cast<std::int64_t>(next() % 12)},
            {"blocked_top", {{"app" + std::to_string(next() % 9), static_cast<std::int64_t>(next() % 6)},
                             {"app" + std::to_string(next() % 9), static_cast<std::int64_t>(next() % 6)}}},
        });
    }
    return *QuenlithStrictJSON::canonicalData(records);
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void OverviewVsStrictParse(benchmark::State& state) {
    const std::string text = makeList();
    const JSONValue records = *QuenlithStrictJSON::parse(text);
    double ours = 0;
    double baseline = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto overview = quenlith::app::statsOverview(records, kNow, "Europe/Berlin");
        auto t1 = std::chrono::steady_clock::now();
        auto parsed = QuenlithStrictJSON::parse(text);
        auto t2 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(overview);
        benchmark::DoNotOptimize(parsed);
        ours += seconds(t1 - t0);
        baseline += seconds(t2 - t1);
    }
    state.counters["ratio"] = ours / baseline;
}
BENCHMARK(OverviewVsStrictParse)->Unit(benchmark::kMillisecond);

} // namespace
