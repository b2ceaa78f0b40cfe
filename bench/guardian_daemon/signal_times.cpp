/*
 * Follows the kernel's signal_generate tracepoint and keeps recent SIGTERM times by process.
 * open() finds the tracepoint, reads from tracefs where the signal and process numbers lie in its
 * record, opens a ring on every processor and only then starts the thread. That thread alone
 * drains the rings and stores what it finds in terms_, while callers of firstTermSince look there
 * under the same mutex until a fitting time turns up or a second has passed. The destructor stops
 * and joins the thread before the rings and the map go away.
 */
#include "signal_times.hpp"

#include <linux/perf_event.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace quenlith::bench {
namespace {

// Room for the bursts of signals thousands of processes starting or ending send (SIGCHLD above all).
constexpr std::size_t kRingPages = 128;
// Together these bound the memory: at most 65536 processes of 4 times each, 262144 times in all.
constexpr std::size_t kRememberedProcesses = 65536;
constexpr std::size_t kTermsPerProcess = 4;

// The tracepoint's folder under tracefs, where it is mounted.
std::optional<std::string> tracepointFolder() {
    for (const char* root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
        const std::string folder = std::string(root) + "/events/signal/signal_generate";
        // Testing that the id can be read, not just that it exists, makes a caller without the
        // rights end up with no folder, which open() reports as ENOENT.
        if (::access((folder + "/id").c_str(), R_OK) == 0) {
            return folder;
        }
    }
    return std::nullopt;
}

// The offset of field `name` in the tracepoint's record, from its format file.
std::optional<std::size_t> fieldOffset(const std::string& format, const std::string& name) {
    std::istringstream lines(format);
    for (std::string line; std::getline(lines, line);) {
        const auto field = line.find("field:");
        const auto offset = line.find("offset:");
        if (field == std::string::npos || offset == std::string::npos) {
            continue;
        }
        // Skips the 6 characters of "field:" and stops before the semicolon: "field:int sig;"
        // gives "int sig", whose last word is the name. Comparing that whole word keeps
        // "common_pid" from passing for "pid".
        const auto declaration = line.substr(field + 6, line.find(';', field) - field - 6);
        const auto nameAt = declaration.find_last_of(" \t");
        if (nameAt != std::string::npos && declaration.substr(nameAt + 1) == name) {
            // stoul stops at the first character that is no digit, so "offset:8;" gives 8.
            return static_cast<std::size_t>(std::stoul(line.substr(offset + 7)));
        }
    }
    return std::nullopt;
}

} // namespace

std::expected<std::unique_ptr<SignalTimes>, int> SignalTimes::open() {
    const auto folder = tracepointFolder();
    if (!folder) {
        return std::unexpected(ENOENT);
    }
    std::ifstream idFile(*folder + "/id");
    std::uint64_t id = 0;
    if (!(idFile >> id)) {
        return std::unexpected(EIO);
    }
    std::ifstream formatFile(*folder + "/format");
    const std::string format((std::istreambuf_iterator<char>(formatFile)), std::istreambuf_iterator<char>());
    const auto signalOffset = fieldOffset(format, "sig");
    const auto pidOffset = fieldOffset(format, "pid");
    if (!signalOffset || !pidOffset) {
        return std::unexpected(EIO);
    }
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.config = id;
    attr.sample_period = 1;
    // These two flags fix the layout readRing decodes: 8 bytes of time, a 4-byte size, then the
    // raw record. Another flag here could shift those positions.
    attr.sample_type = PERF_SAMPLE_TIME | PERF_SAMPLE_RAW;
    attr.wakeup_events = 1;
    // Stamps samples with the clock of the `since` values, so the two can be compared directly.
    attr.use_clockid = 1;
    attr.clockid = CLOCK_MONOTONIC;
    auto rings = platform::proc::PerfRing::openOnEveryProcessor(attr, kRingPages);
    if (!rings) {
        return std::unexpected(rings.error());
    }
    std::unique_ptr<SignalTimes> times(new SignalTimes(std::move(*rings), *signalOffset, *pidOffset));
    // Started last, when the object is complete. The thread keeps the plain pointer, which stays
    // valid when the unique_ptr is moved to the caller.
    times->thread_ = std::thread([raw = times.get()] { raw->run(); });
    return times;
}

SignalTimes::~SignalTimes() {
    // run() sees this once its poll returns, after 50 ms at most when no signal comes, and then
    // ends.
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::optional<std::uint64_t> SignalTimes::firstTermSince(pid_t pid, std::uint64_t since) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        {
            platform::locks::LockGuard lock(mutex_);
            if (const auto it = terms_.find(pid); it != terms_.end()) {
                std::optional<std::uint64_t> first;
                // Looks at all the times, since the rings are drained one after another and times
                // from different processors may be stored out of order. With `since` 100 and times
                // 90, 130, 120 the answer is 120.
                for (const auto time : it->second) {
                    if (time >= since && (!first || time < *first)) {
                        first = time;
                    }
                }
                if (first) {
                    return first;
                }
            }
        }
        // Checked after the look, so even a late caller gets one look at the map.
        if (std::chrono::steady_clock::now() > until) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void SignalTimes::run() {
    std::vector<pollfd> ready;
    for (const auto& ring : rings_) {
        ready.push_back(pollfd{ring.descriptor(), POLLIN, 0});
    }
    while (!stop_) {
        (void)::poll(ready.data(), ready.size(), 50);
        for (auto& ring : rings_) {
            readRing(ring);
        }
    }
}

void SignalTimes::readRing(platform::proc::PerfRing& ring) {
    // Taken once: records that arrive during the loop wait for the next call, so the loop has a
    // fixed end.
    const std::uint64_t head = ring.head();
    std::uint64_t tail = ring.tail();
    std::vector<unsigned char> record;
    while (tail != head) {
        perf_event_header header{};
        if (head - tail < sizeof header) {
            break;
        }
        ring.copyOut(tail, &header, sizeof header);
        // A size below the header's, zero above all, would not carry the tail past this record,
        // and one beyond the head would reach into bytes not yet written.
        if (header.size < sizeof header || header.size > head - tail) {
            break;
        }
        if (header.type == PERF_RECORD_SAMPLE) {
            // The sample: its time, then the tracepoint's record with its size before it.
            record.resize(header.size);
            ring.copyOut(tail, record.data(), header.size);
            std::uint64_t time = 0;
            std::uint32_t rawSize = 0;
            const std::size_t at = sizeof header;
            if (record.size() >= at + sizeof time + sizeof rawSize) {
                std::memcpy(&time, record.data() + at, sizeof time);
                std::memcpy(&rawSize, record.data() + at + sizeof time, sizeof rawSize);
                const unsigned char* raw = record.data() + at + sizeof time + sizeof rawSize;
                const std::size_t available = record.size() - (at + sizeof time + sizeof rawSize);
                std::int32_t signalNumber = 0;
                std::int32_t target = 0;
                // Both numbers must lie wholly inside the raw record: one at offset 8 needs a
                // rawSize of at least 12.
                if (rawSize <= available && signalOffset_ + sizeof signalNumber <= rawSize &&
                    pidOffset_ + sizeof target <= rawSize) {
                    std::memcpy(&signalNumber, raw + signalOffset_, sizeof signalNumber);
                    std::memcpy(&target, raw + pidOffset_, sizeof target);
                    if (signalNumber == SIGTERM && target > 0) {
                        platform::locks::LockGuard lock(mutex_);
                        auto& times = terms_[target];
                        // Empty only when the entry was just made, because the trimming below
                        // leaves 4 times. So order_ holds each process in terms_ exactly once, and
                        // evicting from its front keeps the two in step.
                        if (times.empty()) {
                            order_.push_back(target);
                        }
                        times.push_back(time);
                        if (times.size() > kTermsPerProcess) {
                            times.erase(times.begin());
                        }
                        while (order_.size() > kRememberedProcesses) {
                            terms_.erase(order_.front());
                            order_.pop_front();
                        }
                    }
                }
            }
        }
        tail += header.size;
    }
    // Hands the space back to the kernel only after the records were copied out; earlier, they
    // could be overwritten while being read.
    ring.setTail(tail);
}

} // namespace quenlith::bench
