#include "platform/proc/executable_mapping_reports.hpp"

#include <linux/perf_event.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unordered_set>

namespace quenlith::platform::proc {
namespace {

// The fixed part of a PERF_RECORD_MMAP2 record, as the kernel writes it (its ABI), up to the file's
// name, which follows.
struct Mmap2Record {
    perf_event_header header;
    std::uint32_t pid;
    std::uint32_t tid;
    std::uint64_t address;
    std::uint64_t length;
    std::uint64_t pageOffset;
    std::uint32_t major;
    std::uint32_t minor;
    std::uint64_t inode;
    std::uint64_t inodeGeneration;
    std::uint32_t protection;
    std::uint32_t flags;
};
static_assert(sizeof(Mmap2Record) == 72, "the kernel's mmap2 record layout");

// The largest mapping record: its fixed part and a file name of the longest path, with room to spare.
constexpr std::uint64_t kLargestRecord = sizeof(Mmap2Record) + PATH_MAX + 64;

// A PERF_RECORD_FORK record's fixed part: the started process and the one that started it.
struct ForkRecord {
    perf_event_header header;
    std::uint32_t pid;
    std::uint32_t parentPid;
    std::uint32_t tid;
    std::uint32_t parentTid;
};

// The fixed part of a PERF_RECORD_MMAP record (a kernel that does not write mmap2 ones).
struct MmapRecord {
    perf_event_header header;
    std::uint32_t pid;
    std::uint32_t tid;
};

perf_event_attr mappingEvent() {
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_SOFTWARE;
    attr.config = PERF_COUNT_SW_DUMMY;
    // Mapping records of executable mappings only: mmap_data stays 0, so the kernel writes none for a
    // mapping that cannot run.
    attr.mmap = 1;
    attr.mmap2 = 1;
    attr.mmap_data = 0;
    // The kernel writes the starts and ends of processes (fork and exit records) to every event that
    // follows mappings, which names who started a process that mapped code and is gone by the time its
    // mapping is read; said here as well.
    attr.task = 1;
    // The reader is woken at every record (one byte past the last wake-up), not when a ring is half full.
    attr.watermark = 1;
    attr.wakeup_watermark = 1;
    return attr;
}

} // namespace

std::expected<ExecutableMappingReports, int> ExecutableMappingReports::open(std::size_t ringPages) {
    if (ringPages == 0 || !std::has_single_bit(ringPages)) {
        return std::unexpected(EINVAL);
    }
    auto rings = PerfRing::openOnEveryProcessor(mappingEvent(), ringPages);
    if (!rings) {
        return std::unexpected(rings.error());
    }
    return ExecutableMappingReports(std::move(*rings));
}

ExecutableMappingReports::ExecutableMappingReports(ExecutableMappingReports&&) noexcept = default;
ExecutableMappingReports& ExecutableMappingReports::operator=(ExecutableMappingReports&&) noexcept = default;
ExecutableMappingReports::~ExecutableMappingReports() = default;

std::vector<int> ExecutableMappingReports::descriptors() const {
    std::vector<int> out;
    out.reserve(rings_.size());
    for (const auto& ring : rings_) {
        out.push_back(ring.descriptor());
    }
    return out;
}

void ExecutableMappingReports::rememberStart(pid_t child, pid_t parent) {
    if (parents_.insert_or_assign(child, parent).second) {
        startOrder_.push_back(child);
    }
    while (startOrder_.size() > rememberedStarts) {
        parents_.erase(startOrder_.front());
        startOrder_.pop_front();
    }
}

ExecutableMappingReports::Read ExecutableMappingReports::read(std::size_t limit,
                                                              const std::function<void(const Mapping&)>& mapped) {
    Read result;
    // Each process once, in the order first read; its parent looked up once every ring is read, since
    // the start of a helper may wait in another processor's ring than its mapping.
    std::vector<pid_t> mappers;
    std::unordered_set<pid_t> noted;
    const auto noteMapping = [&](std::uint32_t pid) {
        if (pid != 0 && noted.insert(static_cast<pid_t>(pid)).second) {
            mappers.push_back(static_cast<pid_t>(pid));
        }
    };
    const auto report = [&] {
        for (const pid_t pid : mappers) {
            const auto parent = parents_.find(pid);
            mapped(Mapping{pid, parent == parents_.end() ? 0 : parent->second});
        }
    };
    for (std::size_t turn = 0; turn < rings_.size(); ++turn) {
        const std::size_t index = (next_ + turn) % rings_.size();
        auto& ring = rings_[index];
        const std::size_t size = ring.size();
        const std::uint64_t head = ring.head();
        std::uint64_t tail = ring.tail();
        // The kernel says what it dropped only with the next record it writes on that processor, which
        // may be long in coming: a ring found with less room than a record may need is taken to have
        // dropped some already.
        if (head - tail > size || size - (head - tail) < std::min<std::uint64_t>(size / 2, kLargestRecord)) {
            result.lost = true;
        }
        while (tail != head) {
            if (result.records == limit) {
                result.more = true;
                next_ = index;
                ring.setTail(tail);
                report();
                return result;
            }
            const std::uint64_t waiting = head - tail;
            perf_event_header header{};
            if (waiting < sizeof header) {
                result.lost = true;
                tail = head;
                break;
            }
            ring.copyOut(tail, &header, sizeof header);
            if (header.size < sizeof header || header.size > waiting || (header.size % sizeof(std::uint64_t)) != 0) {
                // Not a record the kernel writes: the rest of this ring cannot be trusted to be framed.
                result.lost = true;
                tail = head;
                break;
            }
            ++result.records;
            if (header.type == PERF_RECORD_MMAP2 && header.size >= sizeof(Mmap2Record)) {
                Mmap2Record record{};
                ring.copyOut(tail, &record, sizeof record);
                if ((record.protection & PROT_EXEC) != 0) {
                    noteMapping(record.pid);
                }
            } else if (header.type == PERF_RECORD_MMAP && header.size >= sizeof(MmapRecord)) {
                MmapRecord record{};
                ring.copyOut(tail, &record, sizeof record);
                noteMapping(record.pid); // written for executable mappings only
            } else if (header.type == PERF_RECORD_FORK && header.size >= sizeof(ForkRecord)) {
                ForkRecord record{};
                ring.copyOut(tail, &record, sizeof record);
                // A new thread is no new process.
                if (record.pid != 0 && record.parentPid != 0 && record.pid != record.parentPid) {
                    rememberStart(static_cast<pid_t>(record.pid), static_cast<pid_t>(record.parentPid));
                }
            } else if (header.type == PERF_RECORD_LOST) {
                result.lost = true;
            }
            tail += header.size;
        }
        ring.setTail(tail);
    }
    next_ = rings_.empty() ? 0 : (next_ + 1) % rings_.size();
    report();
    return result;
}

} // namespace quenlith::platform::proc
