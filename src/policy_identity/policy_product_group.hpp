#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>

#include "platform/crypto/sha256.hpp"
#include "platform/layout/layout.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "platform/locks/thread_safety_annotations.hpp"

namespace quenlith::policyd {

// The product's group: a system group that owns nothing and has no members, made by the installer only
// where no group of its name existed (the installer records which group it made and takes no other),
// and removed whenever the product leaves. Every program a user runs from the product is installed root's, in this
// group and set-group-ID (PolicyProductLocations::executeOnlyMode): the kernel gives the group only
// to a process it started from that file at an exec that confers it, which an exec under a tracer or
// with no_new_privs is not, and whose loader then ignores every variable that would load other code.
// Holding the group is how the kernel vouches that a process started as our program
// (PolicyProgramProof).
namespace PolicyProductGroup {

// "quenlith-programs" for the machine's own root; under another root (a test's temporary one) a name
// of its own, "quenlith-" and 16 hexadecimal digits of the root's digest, so that products installed
// under two roots at once never share a group.
inline std::string name(const platform::layout::Layout& layout) {
    if (layout.root() == "/") {
        return "quenlith-programs";
    }
    return "quenlith-" + platform::crypto::sha256Hex(layout.root().string()).substr(0, 16);
}

// The group's id from the group database, or why it cannot vouch for our programs, in words that name
// it: it does not exist, it is root's, a database cannot be read, or it has members, listed or as
// their primary group (a member holds it from login on: then nothing can vouch for our programs, and
// none is ours).
std::expected<gid_t, std::string> check(const platform::layout::Layout& layout);

// check() without its reason: none whenever it refuses.
std::optional<gid_t> lookup(const platform::layout::Layout& layout);

// lookup() asked once, by the first caller that needs it, for whoever shares this (a scan's looks):
// the accounts' enumeration behind it costs far more than a process's look, and most looks never ask.
// Thread-safe.
class Memo {
public:
    explicit Memo(platform::layout::Layout layout) : layout_(std::move(layout)) {}
    std::optional<gid_t> group() const {
        platform::locks::LockGuard guard(lock_);
        if (!asked_) {
            group_ = lookup(layout_);
            asked_ = true;
        }
        return group_;
    }

private:
    const platform::layout::Layout layout_;
    mutable platform::locks::CheckedMutex lock_;
    mutable bool asked_ GUARDED_BY(lock_) = false;
    mutable std::optional<gid_t> group_ GUARDED_BY(lock_);
};

// An installed program as the installer leaves it: a regular file of one link, root's, in the
// product's group and of mode exactly executeOnlyMode. False without a group.
bool isInstalledProgram(const struct stat& status, std::optional<gid_t> group);

} // namespace PolicyProductGroup
} // namespace quenlith::policyd
