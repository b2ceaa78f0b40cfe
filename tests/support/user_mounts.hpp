#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace quenlith::testing {

// The mounts a user gets on a desktop, made by a test as root: the FUSE mount fusermount3 (set-user-ID
// on most desktops) makes for any user on a folder of theirs, served by that user's own process, and
// the nosuid mounts of udisks and the like. Each lives in a mount namespace of the test's own, so that
// nothing of it outlives the test, however the test ends.

// A mount namespace of the calling thread's own, whose mounts propagate nowhere; the thread (and what
// it starts from then on) goes back to the namespace it was in when this goes, and the mounts made
// meanwhile go with the last process that holds them. Needs root.
class PrivateMounts {
public:
    PrivateMounts();
    ~PrivateMounts();
    PrivateMounts(const PrivateMounts&) = delete;
    PrivateMounts& operator=(const PrivateMounts&) = delete;

    // Why there is no namespace of the test's own (none: there is).
    const std::optional<std::string>& unavailable() const { return unavailable_; }
    // A tmpfs of root's at `folder` with `flags` (MS_NOSUID, ...) and `options` ("mode=0755"); the
    // errno's text when the kernel refuses.
    std::optional<std::string> mountTmpfs(const std::filesystem::path& folder, unsigned long flags,
                                          const std::string& options = "mode=0755");

private:
    int original_ = -1;
    std::optional<std::string> unavailable_;
};

// A FUSE file system at `mountPoint` served by a process of `user`'s, showing a folder of root's (0755)
// that holds one file, `name`, root's and of mode 0644, with `content`: what a user's server may claim
// of any file. Mounted as fusermount3 mounts, with the user's ids and nosuid,nodev (`nosuid` false
// leaves nosuid out, as no helper of a user's would); `allowOther` lets processes of other users (root
// included) look, as fusermount3 does where /etc/fuse.conf lets the user ask for it. Unmounted, and
// its server ended, with it.
class UserFuseMount {
public:
    struct Options {
        uid_t user = 65534;
        gid_t group = 65534;
        bool nosuid = true;
        bool allowOther = false;
    };
    UserFuseMount(const std::filesystem::path& mountPoint, const std::string& name, const std::string& content,
                  const Options& options);
    ~UserFuseMount();
    UserFuseMount(const UserFuseMount&) = delete;
    UserFuseMount& operator=(const UserFuseMount&) = delete;

    // Why it is not mounted (none: it is); "/dev/fuse" is named when the machine has none.
    const std::optional<std::string>& failure() const { return failure_; }

private:
    std::filesystem::path mountPoint_;
    pid_t server_ = -1;
    bool mounted_ = false;
    std::optional<std::string> failure_;
};

} // namespace quenlith::testing
