// Strict decoding of the largest classify envelope (a 4 MiB screenshot), paired with one nlohmann
// parse of the same bytes in the same iteration; the "ratio" counter is the decoder's time divided by
// the parse's. Goal: at most 2.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "browser/browser_protocol.hpp"

namespace {

using quenlith::browser::BrowserProtocol;
using quenlith::browser::JSONValue;

std::string largestClassifyEnvelope() {
    // The largest payload the screenshot rule admits: 4 MiB of base64 for 3 MiB of JPEG.
    const std::string prefix = "data:image/jpeg;base64,";
    std::string payload(4194304, 'A');
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 7919) % 64];
    }
    const JSONValue request{{"v", 4},
                            {"op", "classify"},
                            {"submission_id", "submission-1"},
                            {"document_fingerprint", std::string(64, 'a')},
                            {"url", "https://example.com/article?id=42"},
                            {"title", "An article"},
                            {"screenshot", prefix + payload},
                            {"tab_id", "tab-00001"},
                            {"assessment_id", "assessment-1"}};
    return JSONValue{{"family", "chromium"}, {"browser", "chrome"}, {"request", request}}.dump();
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void DecodeLargestClassifyVsParse(benchmark::State& state) {
    const std::string envelope = largestClassifyEnvelope();
    double ours = 0;
    double theirs = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto decoded = BrowserProtocol::decodeNativeHostRequest(envelope);
        const auto t1 = std::chrono::steady_clock::now();
        auto parsed = JSONValue::parse(envelope);
        const auto t2 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(decoded);
        benchmark::DoNotOptimize(parsed);
        if (!decoded) {
            state.SkipWithError("the envelope does not decode");
            return;
        }
        ours += seconds(t1 - t0);
        theirs += seconds(t2 - t1);
    }
    state.counters["ratio"] = ours / theirs;
    state.SetBytesProcessed(static_cast<std::int64_t>(envelope.size()) * state.iterations());
}
BENCHMARK(DecodeLargestClassifyVsParse)->Unit(benchmark::kMillisecond);

} // namespace
