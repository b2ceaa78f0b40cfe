/*
 * Lists the files a process maps with execute permission, one entry for each device and inode
 * pair. It first asks the kernel through an ioctl on the process's maps file, one mapping a call,
 * each call starting where the mapping before it ended. If the first call shows that the kernel
 * lacks the query, the same kind of list is built from the maps text instead. Other failures go
 * back to the caller as an errno and do not lead to the text.
 */
#include "platform/proc/executable_mappings.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <optional>
#include <cstdio>
#include <utility>

#include "platform/fs/unique_fd.hpp"

namespace quenlith::platform::proc {
namespace {

// The kernel's memory-map query (struct procmap_query of linux/fs.h), spelled out here: the C library's
// kernel headers may predate it.
struct MemoryMapQuery {
    std::uint64_t size;
    std::uint64_t queryFlags;
    std::uint64_t queryAddress;
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t flags;
    std::uint64_t pageSize;
    std::uint64_t offset;
    std::uint64_t inode;
    std::uint32_t deviceMajor;
    std::uint32_t deviceMinor;
    std::uint32_t nameSize;
    std::uint32_t buildIDSize;
    std::uint64_t nameAddress;
    std::uint64_t buildIDAddress;
};
// 72 + 16 + 16 bytes without padding. The request number below encodes this size and the kernel
// finds the fields by offset, so their order matters as much as their total.
static_assert(sizeof(MemoryMapQuery) == 104);

constexpr unsigned long kMemoryMapQuery = _IOWR('f', 17, MemoryMapQuery);
constexpr std::uint64_t kExecutable = 1u << 2;
constexpr std::uint64_t kCoveringOrNext = 1u << 4;
constexpr std::uint64_t kFileBacked = 1u << 5;
// No program maps more files executable than this; a process that does is read no further.
constexpr std::size_t kMaximumMappings = 65536;

// What the query found; none when the kernel does not know the query (an older kernel answers ENOTTY,
// or EINVAL for an unknown request layout).
std::optional<std::expected<std::vector<FileMapping>, int>> queried(int processDirectory) {
    fs::UniqueFd maps(::openat(processDirectory, "maps", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!maps) {
        return std::expected<std::vector<FileMapping>, int>(std::unexpected(errno));
    }
    std::vector<FileMapping> found;
    std::uint64_t address = 0;
    for (std::size_t count = 0; count < kMaximumMappings; ++count) {
        // Zeroed anew each round, since the kernel writes its answer into the same structure; the
        // zero name and build ID sizes ask for neither.
        MemoryMapQuery query{};
        query.size = sizeof query;
        query.queryFlags = kCoveringOrNext | kExecutable | kFileBacked;
        query.queryAddress = address;
        if (::ioctl(maps.get(), kMemoryMapQuery, &query) != 0) {
            const int error = errno;
            if (error == ENOENT) {
                return std::expected<std::vector<FileMapping>, int>(std::move(found)); // no mapping beyond
            }
            // Once a call has succeeded the query is known to exist, so the same errors later are
            // real failures.
            if ((error == ENOTTY || error == EINVAL) && count == 0) {
                return std::nullopt;
            }
            return std::expected<std::vector<FileMapping>, int>(std::unexpected(error));
        }
        const std::uint64_t device = makedev(query.deviceMajor, query.deviceMinor);
        if (query.inode != 0 && std::none_of(found.begin(), found.end(), [&](const FileMapping& mapping) {
                return mapping.device == device && mapping.inode == query.inode;
            })) {
            char range[48];
            // Unpadded hexadecimal, as map_files names its entries. The longest needs 16 + 1 + 16
            // characters and a null, 34 of the 48 bytes.
            std::snprintf(range, sizeof range, "%" PRIx64 "-%" PRIx64, query.start, query.end);
            found.push_back(FileMapping{range, true, device, query.inode, {}});
        }
        // An answer that does not move forward would have the next call ask for the same place
        // again.
        if (query.end <= address) {
            return std::expected<std::vector<FileMapping>, int>(std::unexpected(EIO));
        }
        address = query.end;
    }
    return std::expected<std::vector<FileMapping>, int>(std::unexpected(EFBIG));
}

} // namespace

std::expected<std::vector<FileMapping>, int> executableFileMappings(int processDirectory) {
    // Only an empty optional leads on to the text; one that holds an error is returned as it is.
    if (auto answer = queried(processDirectory)) {
        return std::move(*answer);
    }
    auto text = readMemoryMap(processDirectory);
    if (!text) {
        return std::unexpected(text.error());
    }
    std::vector<FileMapping> found;
    for (auto& mapping : fileMappings(*text)) {
        if (mapping.executable && std::none_of(found.begin(), found.end(), [&](const FileMapping& other) {
                return other.device == mapping.device && other.inode == mapping.inode;
            })) {
            found.push_back(std::move(mapping));
        }
    }
    return found;
}

} // namespace quenlith::platform::proc
