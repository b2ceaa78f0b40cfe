// Strict parse and canonical write of a 1 MiB document, each paired with nlohmann::json's parse and
// dump of the same document in the same iteration; the "ratio" counter is ours divided by theirs
// (below 1 means faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "storage/quenlith_strict_json.hpp"

namespace {

using quenlith::storage::JSONValue;
using quenlith::storage::QuenlithStrictJSON;

// A document shaped like the stored ones: records with snake_case keys, text with some escapes and
// non-ASCII letters, integers, fractions and nested lists, about 1 MiB in canonical form.
std::string makeDocument() {
    JSONValue records = JSONValue::array();
    std::uint64_t seed = 42;
    auto next = [&seed] {
        // The seed is fixed, so each run builds the same document. The shift keeps the top 31 bits
        // of the state, so results stay below 2^31.
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return seed >> 33;
    };
    std::string text;
    while (true) {
        // Braced initialisers are evaluated left to right, so the draws from next() fall in a
        // fixed order. A draw below 2^31 added to 100000000000 keeps the id's last group at twelve
        // digits.
        JSONValue record = {
            {"policy_session_id", "3f6c2a1e-9b8d-4e7f-a1b2-" + std::to_string(100000000000 + next() % 899999999999)},
            {"goal", "Write the quarterly report \"draft\" \xE2\x80\x94 caf\xC3\xA9 notes/line " + std::to_string(next())},
            {"ts_start", static_cast<double>(next() % 2000000000) + 0.125},
            {"ts_end", static_cast<double>(next() % 2000000000) / 3.0},
            {"duration_min_planned", static_cast<std::int64_t>(next() % 480)},
            {"focus_seconds", static_cast<std::int64_t>(next() % 28800)},
            {"completed_naturally", next() % 2 == 0},
            {"blocked_count", static_cast<std::int64_t>(next() % 50)},
            {"blocked_top", {{"com.example.app" + std::to_string(next() % 10), next() % 9}}},
            {"tags", JSONValue::array({"a", "b\tc", nullptr, -17, 1e-7})},
        };
        records.push_back(std::move(record));
        // The size is known only by writing the whole list out, so it is checked once per 64
        // records; the text can pass 1 MiB (1048576 bytes) by up to 64 records' worth.
        if (records.size() % 64 == 0) {
            text = *QuenlithStrictJSON::canonicalData(JSONValue{{"completed_sessions", records}, {"schema", 2}});
            if (text.size() >= (1u << 20)) {
                return text;
            }
        }
    }
}

// Built on the first call and kept, so both benchmarks work on the same text and the building
// stays outside their timed sections.
const std::string& document() {
    static const std::string d = makeDocument();
    return d;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void ParseStrictVsNlohmann(benchmark::State& state) {
    const std::string& doc = document();
    double ours = 0;
    double theirs = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto strict = QuenlithStrictJSON::parse(doc);
        auto t1 = std::chrono::steady_clock::now();
        auto lenient = JSONValue::parse(doc);
        auto t2 = std::chrono::steady_clock::now();
        // Both results live until the end of the iteration, after t2, so freeing them counts for
        // neither side.
        benchmark::DoNotOptimize(strict);
        benchmark::DoNotOptimize(lenient);
        if (!strict) {
            state.SkipWithError(strict.error().message.c_str());
            return;
        }
        ours += seconds(t1 - t0);
        theirs += seconds(t2 - t1);
    }
    // Both totals cover the same iterations, so the count cancels out: 0.6 s against 0.4 s gives
    // 1.5.
    state.counters["ratio"] = ours / theirs;
    // Divides by the strict parser's own time: 100 passes over 1 MiB in 0.5 s give 200.
    state.counters["strict_MiB_per_s"] =
        static_cast<double>(doc.size()) * static_cast<double>(state.iterations()) / ours / (1 << 20);
    // Counts the document once per iteration although two parsers read it, so the library's
    // bytes-per-second figure spans both, unlike strict_MiB_per_s.
    state.SetBytesProcessed(static_cast<std::int64_t>(doc.size()) * state.iterations());
}
BENCHMARK(ParseStrictVsNlohmann)->Unit(benchmark::kMillisecond);

void WriteCanonicalVsNlohmannDump(benchmark::State& state) {
    // Parsed once before the loop, so the timings hold writing alone and both writers start from
    // the same value.
    const JSONValue value = *QuenlithStrictJSON::parse(document());
    double ours = 0;
    double theirs = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto canonical = QuenlithStrictJSON::canonicalData(value);
        auto t1 = std::chrono::steady_clock::now();
        auto dumped = value.dump();
        auto t2 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(canonical);
        benchmark::DoNotOptimize(dumped);
        ours += seconds(t1 - t0);
        theirs += seconds(t2 - t1);
    }
    state.counters["ratio"] = ours / theirs;
    state.SetBytesProcessed(static_cast<std::int64_t>(document().size()) * state.iterations());
}
BENCHMARK(WriteCanonicalVsNlohmannDump)->Unit(benchmark::kMillisecond);

} // namespace
