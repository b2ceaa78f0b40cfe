#include "update_helper/parent_identity.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "platform/proc/own_group_access.hpp"
#include "platform/proc/process_stat.hpp"
#include "platform/proc/start_identity.hpp"

namespace quenlith::update_helper {

std::optional<ParentIdentity> readProcessIdentity(std::int32_t pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    const auto stat = platform::proc::readProcessStat(pid);
    if (!stat || stat->isZombie()) {
        return std::nullopt;
    }
    const auto start = platform::proc::startIdentityFromTicks(stat->startTicks);
    if (!start || *start <= 0) {
        return std::nullopt;
    }
    const auto micros = static_cast<std::uint64_t>(*start);
    return ParentIdentity{pid, stat->effectiveUID, micros / 1000000, micros % 1000000};
}

HelperResult<ParentIdentity> inspectParent(std::int32_t pid, std::uint32_t uid, const platform::layout::Layout& layout,
                                           const platform::xpc::PeerVoucher& voucher) {
    const auto refused = [] { return fail("update request did not originate from the installed application"); };
    const auto before = readProcessIdentity(pid);
    if (!before || before->uid != uid) {
        return refused();
    }
    std::array<char, 4096> buffer{};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // Started set-group-ID, it reads its parent's image as its user could.
    ssize_t length = -1;
    {
        const platform::proc::OwnGroupAccess asUser;
        length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    }
    std::string image;
    if (length > 0 && static_cast<std::size_t>(length) < buffer.size()) {
        image.assign(buffer.data(), static_cast<std::size_t>(length));
    } else if (length < 0 && (errno == EACCES || errno == EPERM) && voucher) {
        // Not dumpable: Guardian reads the image of the very process read above.
        const auto start = static_cast<std::int64_t>(before->startSeconds * 1000000 + before->startMicroseconds);
        const auto vouched = voucher(platform::xpc::PeerIdentity{pid, uid, 0, start}, applicationIdentifier);
        if (!vouched) {
            return refused();
        }
        image = vouched->executable.string();
    } else {
        return refused();
    }
    // A replaced or removed image reads as its old path with " (deleted)" after it, which never
    // equals the installed path.
    if (image != layout.resolve(installedApplicationProgram).string()) {
        return refused();
    }
    // The same process before and after the image was read.
    if (readProcessIdentity(pid) != before) {
        return refused();
    }
    return *before;
}

bool parentIsAlive(const ParentIdentity& parent) {
    const auto now = readProcessIdentity(parent.pid);
    return now && now->uid == parent.uid && now->startSeconds == parent.startSeconds &&
           now->startMicroseconds == parent.startMicroseconds;
}

} // namespace quenlith::update_helper
