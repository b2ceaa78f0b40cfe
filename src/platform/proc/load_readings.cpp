/*
 * Gathers load figures for this process and its host: uptime, CPU time, memory, CPU tick counters
 * and GPU use. KernelLoadSource::read takes each figure from its own kernel source, and a source
 * that fails leaves its field as LoadReadings set it up, so a partial reading is still returned.
 * CPU seconds and ticks are running totals, so a rate takes two readings.
 */
#include "platform/proc/load_readings.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/clock/boot_clock.hpp"
#include "platform/proc/process_status.hpp"

namespace quenlith::platform::proc {

namespace {

// A "Key:   123 kB" line of /proc/meminfo, in bytes.
std::optional<std::uint64_t> kilobytes(const std::string& path, const std::string& key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // The colon keeps a key from matching a longer one: "Active" must not find "Active(anon)".
        if (line.starts_with(key + ":")) {
            std::istringstream fields(line.substr(key.size() + 1));
            std::uint64_t value = 0;
            if (fields >> value) {
                return value * 1024;
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::array<std::uint32_t, 4>> hostTicksFromStatLine(const std::string& line) {
    std::istringstream fields(line);
    std::string name;
    // Only the line summed over all processors is accepted; "cpu0" and the like are refused.
    if (!(fields >> name) || name != "cpu") {
        return std::nullopt;
    }
    std::array<std::uint64_t, 8> v{};
    for (auto& value : v) {
        if (!(fields >> value)) {
            return std::nullopt;
        }
    }
    // user nice system idle iowait irq softirq steal
    const auto wrap = [](std::uint64_t n) { return static_cast<std::uint32_t>(n); };
    // Order: user, system with interrupts and steal, idle with I/O wait, nice. "cpu 100 5 40 800
    // 20 1 2 3" gives 100, 46, 820, 5. Each sum is reduced modulo 2^32, so differences must be
    // taken in unsigned 32-bit arithmetic.
    return std::array<std::uint32_t, 4>{wrap(v[0]), wrap(v[2] + v[5] + v[6] + v[7]), wrap(v[3] + v[4]), wrap(v[1])};
}

LoadReadings KernelLoadSource::read() {
    LoadReadings r;
    if (const auto boot = clock::bootNanoseconds()) {
        r.uptimeSeconds = static_cast<double>(*boot) / 1e9;
    }
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) == 0) {
        const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
        r.processCPUSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }
    const auto status = readProcessStatusAt(AT_FDCWD, "/proc/self/status").value_or(ProcessStatus{});
    const auto inBytes = [](std::optional<std::uint64_t> kib) {
        return kib ? std::optional<std::uint64_t>(*kib * 1024) : std::nullopt;
    };
    const auto resident = inBytes(status.residentKiB);
    const auto anonymous = inBytes(status.anonymousResidentKiB);
    const auto swap = inBytes(status.swapKiB);
    // A missing or zero figure falls back to statm, whose second field counts pages: 2500 pages of
    // 4096 bytes are 10240000 bytes.
    if (resident && *resident > 0) {
        r.residentBytes = *resident;
    } else {
        std::ifstream statm("/proc/self/statm");
        std::uint64_t size = 0, pages = 0;
        if (statm >> size >> pages) {
            r.residentBytes = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        }
    }
    // Set only when all three figures are known, since a partial sum would pass for a smaller
    // footprint.
    if (resident && anonymous && swap) {
        r.footprintBytes = *anonymous + *swap;
    }
    std::ifstream stat("/proc/stat");
    std::string first;
    if (std::getline(stat, first)) {
        r.hostTicks = hostTicksFromStatLine(first);
    }
    std::error_code error;
    for (std::filesystem::directory_iterator it("/sys/class/drm", error), end; !error && it != end; it.increment(error)) {
        if (!it->path().filename().string().starts_with("card")) {
            continue;
        }
        std::ifstream busy(it->path() / "device/gpu_busy_percent");
        double percent = 0;
        // Entries without a readable percentage add nothing, so positions in the list do not
        // correspond to card numbers.
        if (busy >> percent) {
            r.gpuPercents.push_back(percent);
        }
    }
    return r;
}

// sysconf returns -1 on failure, which becomes 1 here.
std::int64_t KernelLoadSource::onlineCores() { return std::max<long>(1, ::sysconf(_SC_NPROCESSORS_ONLN)); }

double KernelLoadSource::totalMemoryBytes() {
    // 0 means the total could not be read, so check it before dividing by it.
    return static_cast<double>(kilobytes("/proc/meminfo", "MemTotal").value_or(0));
}

} // namespace quenlith::platform::proc
