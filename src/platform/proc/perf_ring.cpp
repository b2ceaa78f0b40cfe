/*
 * Opens perf events per processor and maps the ring each one writes to. A reader loads head(),
 * copies out the bytes between tail() and head, then calls setTail() to hand that space back to
 * the kernel. Offsets keep growing and are wrapped only when data is copied. Each ring owns its
 * mapping and its descriptor, and moving it passes on both.
 */
#include "platform/proc/perf_ring.hpp"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

namespace quenlith::platform::proc {

std::expected<PerfRing, int> PerfRing::open(perf_event_attr attr, int processor, std::size_t dataPages) {
    // copyOut() wraps offsets with a mask of size - 1, which works only for a power of two.
    if (dataPages == 0 || !std::has_single_bit(dataPages)) {
        return std::unexpected(EINVAL);
    }
    // A pid of -1 with a given processor measures every process that runs there.
    const long descriptor = ::syscall(SYS_perf_event_open, &attr, -1, processor, -1, PERF_FLAG_FD_CLOEXEC);
    if (descriptor < 0) {
        return std::unexpected(errno);
    }
    fs::UniqueFd event(static_cast<int>(descriptor));
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // The extra page is the metadata page in front of the data, which holds data_head and
    // data_tail.
    const std::size_t bytes = (dataPages + 1) * page;
    // Writable, so that the reader can say how far it read.
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, event.get(), 0);
    if (memory == MAP_FAILED) {
        return std::unexpected(errno);
    }
    return PerfRing(std::move(event), memory, bytes, page);
}

std::expected<std::vector<PerfRing>, int> PerfRing::openOnEveryProcessor(const perf_event_attr& attr,
                                                                         std::size_t dataPages) {
    // The most processors asked: a count beyond it is not a machine this runs on.
    constexpr long maximumProcessors = 4096;
    const long processors = std::clamp<long>(::sysconf(_SC_NPROCESSORS_CONF), 1, maximumProcessors);
    std::vector<PerfRing> rings;
    for (int processor = 0; processor < processors; ++processor) {
        auto ring = open(attr, processor, dataPages);
        if (!ring) {
            if (ring.error() == ENODEV || ring.error() == ENXIO) {
                continue; // an offline processor runs nothing
            }
            // Returning here destroys the rings opened so far, which unmaps and closes them.
            return std::unexpected(ring.error());
        }
        rings.push_back(std::move(*ring));
    }
    if (rings.empty()) {
        return std::unexpected(ENODEV);
    }
    return rings;
}

PerfRing::PerfRing(PerfRing&& other) noexcept
    : event_(std::move(other.event_)), memory_(other.memory_), bytes_(other.bytes_), size_(other.size_) {
    // Leaves the source without a mapping, so its destructor does not unmap memory that now
    // belongs to this ring.
    other.memory_ = nullptr;
}

PerfRing& PerfRing::operator=(PerfRing&& other) noexcept {
    if (this != &other) {
        // The old mapping must go before its address and length are overwritten.
        release();
        event_ = std::move(other.event_);
        memory_ = other.memory_;
        bytes_ = other.bytes_;
        size_ = other.size_;
        other.memory_ = nullptr;
    }
    return *this;
}

PerfRing::~PerfRing() { release(); }

void PerfRing::release() {
    if (memory_ != nullptr) {
        ::munmap(memory_, bytes_);
        memory_ = nullptr;
    }
}

std::uint64_t PerfRing::head() const {
    return __atomic_load_n(&static_cast<const perf_event_mmap_page*>(memory_)->data_head, __ATOMIC_ACQUIRE);
}

// A plain load is enough, since the reader's side alone moves the tail.
std::uint64_t PerfRing::tail() const { return static_cast<const perf_event_mmap_page*>(memory_)->data_tail; }

void PerfRing::setTail(std::uint64_t tail) {
    __atomic_store_n(&static_cast<perf_event_mmap_page*>(memory_)->data_tail, tail, __ATOMIC_RELEASE);
}

void PerfRing::copyOut(std::uint64_t offset, void* to, std::size_t length) const {
    const auto* data = static_cast<const unsigned char*>(memory_) + (bytes_ - size_);
    const std::size_t at = static_cast<std::size_t>(offset & (size_ - 1));
    // With 8192 data bytes, 8 bytes at offset 8190 are copied as 2 from the end and 6 from the
    // start. The length must not exceed size().
    const std::size_t first = std::min(length, size_ - at);
    std::memcpy(to, data + at, first);
    std::memcpy(static_cast<unsigned char*>(to) + first, data, length - first);
}

} // namespace quenlith::platform::proc
