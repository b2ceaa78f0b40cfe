// An Info.plist of the largest size the reader takes, of each shape a user could give it, read or
// refused, against a plain well-formed Info.plist of the same size read in the same iteration. The
// "ratio" counter is the shape's time divided by the plain one's; "shape_ms" is the shape's own time
// (the goal is at most 50 ms for any shape on a machine whose every core is busy); "shape_cpu_ms" and
// "plain_cpu_ms" are the processor time the two reads took on their thread, which other work on the
// machine stretches far less than their wall time; "read" is 1 when the shape was read and 0 when it
// was refused. "over_the_bound" is a plain list one byte larger than the reader takes: refused before
// any reading.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "bench/support/brief_run.hpp"
#include "platform/codesign/info_plist.hpp"

namespace {

constexpr std::size_t kSize = quenlith::platform::codesign::maximumInfoPlistBytes;
const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
const std::string kTail = "</dict></plist>\n";

// Repeats `unit(i)` between `head` and `tail` until the whole would pass kSize.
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

// The plain list with one byte more than the reader takes: white space before its end.
std::string overTheBound() {
    std::string text = plain();
    text.insert(text.size() - kTail.size(), std::string(kSize + 1 - text.size(), '\n'));
    return text;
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

// As many nodes as the bytes allow that are no values: empty comments between a dictionary's entries.
std::string emptyComments() { return filled(kHead, [](int) { return std::string("<!---->"); }, kTail); }

// Empty CDATA sections inside one string: each its own node to the XML reader.
std::string emptySections() {
    return filled(kHead + "<key>k</key><string>", [](int) { return std::string("<![CDATA[]]>"); }, "</string>" + kTail);
}

// As many values as the reader takes, each followed by white space (a node of its own), in a dictionary.
std::string spacedValues() {
    return filled(kHead + "<key>k</key><array>", [](int) { return std::string("<true/> "); }, "</array>" + kTail);
}

std::string instructions() {
    return filled(kHead, [](int i) { return fmt::format("<?pi{} <key a=''>?>", i); }, kTail);
}

std::string documentType() {
    return filled("<!DOCTYPE plist PUBLIC \"", [](int) { return std::string(64, 'x'); }, "\"><plist><dict/></plist>");
}

double threadSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The wall time of one read, adding its processor time to `cpuSeconds`.
double secondsOf(const std::string& text, bool& read, double& cpuSeconds) {
    const double cpuStart = threadSeconds();
    const auto start = std::chrono::steady_clock::now();
    const auto parsed = quenlith::platform::codesign::parseInfoPlist(text);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    cpuSeconds += threadSeconds() - cpuStart;
    read = parsed.has_value();
    benchmark::DoNotOptimize(parsed);
    return elapsed.count();
}

void Shape(benchmark::State& state, std::string (*make)()) {
    const std::string baseline = plain();
    const std::string shape = make();
    double baselineSeconds = 0;
    double shapeSeconds = 0;
    double baselineCpuSeconds = 0;
    double shapeCpuSeconds = 0;
    bool read = false;
    for (auto _ : state) {
        bool baselineRead = false;
        baselineSeconds += secondsOf(baseline, baselineRead, baselineCpuSeconds);
        shapeSeconds += secondsOf(shape, read, shapeCpuSeconds);
        if (!baselineRead) {
            state.SkipWithError("the plain Info.plist was not read");
            return;
        }
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["ratio"] = shapeSeconds / baselineSeconds;
    state.counters["shape_ms"] = shapeSeconds / iterations * 1e3;
    state.counters["plain_ms"] = baselineSeconds / iterations * 1e3;
    state.counters["shape_cpu_ms"] = shapeCpuSeconds / iterations * 1e3;
    state.counters["plain_cpu_ms"] = baselineCpuSeconds / iterations * 1e3;
    state.counters["bytes"] = static_cast<double>(shape.size());
    state.counters["read"] = read ? 1 : 0;
}

} // namespace

BENCHMARK_CAPTURE(Shape, plain, &plain)->Unit(benchmark::kMillisecond)->Apply(quenlith::bench::minTime<500>);
BENCHMARK_CAPTURE(Shape, over_the_bound, &overTheBound)->Unit(benchmark::kMillisecond)->Apply(quenlith::bench::minTime<500>);
BENCHMARK_CAPTURE(Shape, attributes, &attributes)->Unit(benchmark::kMillisecond)->Apply(quenlith::bench::minTime<500>);
BENCHMARK_CAPTURE(Shape, long_start_tag, &longStartTag)->Unit(benchmark::kMillisecond)->Apply(quenlith::bench::minTime<500>);
BENCHMARK_CAPTURE(Shape, deep, &deep)->Unit(benchmark::kMillisecond)->Apply(quenlith::bench::minTime<500>);
BENCHMARK_CAPTURE(Shape, wide, &wide)->Unit(benchmark::kMillisecond)->Apply(quenlith::bench::minTime<500>);
BENCHMARK_CAPTURE(Shape, long_text, &longText)->Unit(benchmark::kMillisecond)->Apply(quenlith::bench::minTime<500>);
BENCHMARK_CAPTURE(Shape, character_references, &characterReferences)
    ->Unit(benchmark::kMillisecond)
    ->Apply(quenlith::bench::minTime<500>);
BENCHMARK_CAPTURE(Shape, comments, &comments)->Unit(benchmark::kMillisecond)->Apply(quenlith::bench::minTime<500>);
BENCHMARK_CAPTURE(Shape, empty_comments, &emptyComments)->Unit(benchmark::kMillisecond)->Apply(quenlith::bench::minTime<500>);
BENCHMARK_CAPTURE(Shape, empty_sections, &emptySections)->Unit(benchmark::kMillisecond)->Apply(quenlith::bench::minTime<500>);
BENCHMARK_CAPTURE(Shape, spaced_values, &spacedValues)->Unit(benchmark::kMillisecond)->Apply(quenlith::bench::minTime<500>);
BENCHMARK_CAPTURE(Shape, instructions, &instructions)->Unit(benchmark::kMillisecond)->Apply(quenlith::bench::minTime<500>);
BENCHMARK_CAPTURE(Shape, document_type, &documentType)->Unit(benchmark::kMillisecond)->Apply(quenlith::bench::minTime<500>);
