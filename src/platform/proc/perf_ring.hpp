#pragma once

#include <linux/perf_event.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "platform/fs/unique_fd.hpp"

namespace quenlith::platform::proc {

// One processor's system-wide perf event and the ring of memory the kernel writes its records to: a
// metadata page, then a power of two of data pages. Written by the kernel and read here without a
// system call; the reader says how far it read (data_tail), so the kernel never writes over what was
// not read and drops new records instead, saying so.
class PerfRing {
public:
    // Opens `attr` on processor `processor` (every process), with `dataPages` data pages (a power of two,
    // at least 1); the errno otherwise (ENODEV or ENXIO for an offline processor).
    static std::expected<PerfRing, int> open(perf_event_attr attr, int processor, std::size_t dataPages);
    // `attr` opened on every processor the system has configured (at most 4096), each with its ring;
    // an offline processor runs nothing and is left out. The first other errno, or ENODEV when no
    // processor is online.
    static std::expected<std::vector<PerfRing>, int> openOnEveryProcessor(const perf_event_attr& attr,
                                                                          std::size_t dataPages);

    PerfRing(PerfRing&&) noexcept;
    PerfRing& operator=(PerfRing&&) noexcept;
    PerfRing(const PerfRing&) = delete;
    PerfRing& operator=(const PerfRing&) = delete;
    ~PerfRing();

    int descriptor() const { return event_.get(); }
    // Where the kernel has written to (read with acquire: what it wrote is visible once this is read).
    std::uint64_t head() const;
    std::uint64_t tail() const;
    // The reader read up to `tail` (written with release: the kernel may reuse what lies before it).
    void setTail(std::uint64_t tail);
    // The bytes of the data pages.
    std::size_t size() const { return size_; }
    // Copies `length` bytes at `offset` of the data to `to`, across the ring's end.
    void copyOut(std::uint64_t offset, void* to, std::size_t length) const;

private:
    PerfRing(fs::UniqueFd event, void* memory, std::size_t bytes, std::size_t page)
        : event_(std::move(event)), memory_(memory), bytes_(bytes), size_(bytes - page) {}
    void release();

    fs::UniqueFd event_;
    void* memory_ = nullptr;
    std::size_t bytes_ = 0;
    std::size_t size_ = 0;
};

} // namespace quenlith::platform::proc
