// An Info.plist of 1 MiB, of each shape a user could give it, read or refused, against a plain
// well-formed Info.plist of the same size read in the same iteration. The "ratio" counter is the
// shape's time divided by the plain one's; "shape_ms" is the shape's own time (the goal is at most
// 50 ms for any shape); "read" is 1 when the shape was read and 0 when it was refused.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "bench/support/brief_run.hpp"
#include "platform/codesign/info_plist.hpp"

namespace {

constexpr std::size_t kSize = std::size_t{1} << 20;
const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
const std::string kTail = "</dict></plist>\n";

// Repeats `unit(i)` between `head` and `tail` until the whole would pass 1 MiB.
template <class Unit> std::string filled(const std::string& head, Unit unit, const std::string& tail) {
    std::string text = head;
    for (int i = 0;; ++i) {
        const std::string next = unit(i);
        if (text.size() + next.size() + tail.size() > kSize) {
            break;
        }
        text += next;
    }
    return text + tail;
}

std::string plain() {
    return filled(kHead, [](int i) { return fmt::format("<key>Key{:06}</key><string>value {:012}</string>\n", i, i); },
                  kTail);
}

std::string attributes() {
    return filled(kHead + "<key", [](int i) { return fmt::format(" a{}=\"\"", i); }, ">k</key><string/>" + kTail);
}

std::string longStartTag() { return filled(kHead + "<key", [](int) { return std::string(64, ' '); }, ">k</key><string/>" + kTail); }

std::string deep() {
    const std::size_t levels = (kSize - 64) / 15;
    std::string text = "<plist>";
    for (std::size_t i = 0; i < levels; ++i) {
        text += "<array>";
    }
    for (std::size_t i = 0; i < levels; ++i) {
        text += "</array>";
    }
    return text + "</plist>";
}

std::string wide() { return filled("<plist><array>", [](int) { return std::string("<true/>"); }, "</array></plist>"); }

std::string longText() {
    return filled(kHead + "<key>k</key><string>", [](int) { return std::string(64, 'x'); }, "</string>" + kTail);
}

std::string characterReferences() {
    return filled(kHead + "<key>k</key><string>", [](int) { return std::string("&#x41;"); }, "</string>" + kTail);
}

std::string comments() {
    return filled(kHead + "<key>k</key><string>", [](int) { return std::string("<!-- <key a=''> -->"); },
                  "</string>" + kTail);
}

std::string instructions() {
    return filled(kHead, [](int i) { return fmt::format("<?pi{} <key a=''>?>", i); }, kTail);
}

std::string documentType() {
    return filled("<!DOCTYPE plist PUBLIC \"", [](int) { return std::string(64, 'x'); }, "\"><plist><dict/></plist>");
}

double secondsOf(const std::string& text, bool& read) {
    const auto start = std::chrono::steady_clock::now();
    const auto parsed = quenlith::platform::codesign::parseInfoPlist(text);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    read = parsed.has_value();
    benchmark::DoNotOptimize(parsed);
    return elapsed.count();
}

void Shape(benchmark::State& state, std::string (*make)()) {
    const std::string baseline = plain();
    const std::string shape = make();
    double baselineSeconds = 0;
    double shapeSeconds = 0;
    bool read = false;
    for (auto _ : state) {
        bool baselineRead = false;
        baselineSeconds += secondsOf(baseline, baselineRead);
        shapeSeconds += secondsOf(shape, read);
        if (!baselineRead) {
            state.SkipWithError("the plain Info.plist was not read");
            return;
        }
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["ratio"] = shapeSeconds / baselineSeconds;
    state.counters["shape_ms"] = shapeSeconds / iterations * 1e3;
    state.counters["plain_ms"] = baselineSeconds / iterations * 1e3;
    state.counters["bytes"] = static_cast<double>(shape.size());
    state.counters["read"] = read ? 1 : 0;
}

} // namespace

BENCHMARK_CAPTURE(Shape, plain, &plain)->Unit(benchmark::kMillisecond)->Apply(quenlith::bench::minTime<500>);
BENCHMARK_CAPTURE(Shape, attributes, &attributes)->Unit(benchmark::kMillisecond)->Apply(quenlith::bench::minTime<500>);
BENCHMARK_CAPTURE(Shape, long_start_tag, &longStartTag)->Unit(benchmark::kMillisecond)->Apply(quenlith::bench::minTime<500>);
BENCHMARK_CAPTURE(Shape, deep, &deep)->Unit(benchmark::kMillisecond)->Apply(quenlith::bench::minTime<500>);
BENCHMARK_CAPTURE(Shape, wide, &wide)->Unit(benchmark::kMillisecond)->Apply(quenlith::bench::minTime<500>);
BENCHMARK_CAPTURE(Shape, long_text, &longText)->Unit(benchmark::kMillisecond)->Apply(quenlith::bench::minTime<500>);
BENCHMARK_CAPTURE(Shape, character_references, &characterReferences)
    ->Unit(benchmark::kMillisecond)
    ->Apply(quenlith::bench::minTime<500>);
BENCHMARK_CAPTURE(Shape, comments, &comments)->Unit(benchmark::kMillisecond)->Apply(quenlith::bench::minTime<500>);
BENCHMARK_CAPTURE(Shape, instructions, &instructions)->Unit(benchmark::kMillisecond)->Apply(quenlith::bench::minTime<500>);
BENCHMARK_CAPTURE(Shape, document_type, &documentType)->Unit(benchmark::kMillisecond)->Apply(quenlith::bench::minTime<500>);
