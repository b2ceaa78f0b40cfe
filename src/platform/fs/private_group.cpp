#include "platform/fs/private_group.hpp"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace quenlith::platform::fs {
namespace {

constexpr std::size_t kFirstBufferBytes = 16384;
constexpr std::size_t kLargestBufferBytes = 1u << 22;

// Calls `lookup(buffer, size)` with a growing buffer while the entry does not fit.
template <class Lookup>
bool withBuffer(Lookup lookup) {
    for (std::size_t size = kFirstBufferBytes; size <= kLargestBufferBytes; size *= 4) {
        std::vector<char> buffer(size);
        const int error = lookup(buffer.data(), buffer.size());
        if (error != ERANGE) {
            return error == 0;
        }
    }
    return false;
}

} // namespace

bool isPrivateGroupOf(uid_t owner, gid_t group) {
    std::string name;
    gid_t primary = 0;
    const bool user = withBuffer([&](char* buffer, std::size_t size) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = ::getpwuid_r(owner, &entry, buffer, size, &found);
        if (error == 0 && found != nullptr && found->pw_name != nullptr) {
            name = found->pw_name;
            primary = found->pw_gid;
            return 0;
        }
        return error == 0 ? ENOENT : error;
    });
    if (!user || name.empty() || primary != group) {
        return false;
    }
    bool privateGroup = false;
    const bool read = withBuffer([&](char* buffer, std::size_t size) {
        struct group entry {};
        struct group* found = nullptr;
        const int error = ::getgrgid_r(group, &entry, buffer, size, &found);
        if (error != 0 || found == nullptr) {
            return error == 0 ? ENOENT : error;
        }
        privateGroup = found->gr_name != nullptr && name == found->gr_name;
        for (char** member = found->gr_mem; privateGroup && member != nullptr && *member != nullptr; ++member) {
            privateGroup = name == *member;
        }
        return 0;
    });
    return read && privateGroup;
}

} // namespace quenlith::platform::fs
