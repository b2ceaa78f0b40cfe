#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/locks/checked_mutex.hpp"
#include "platform/locks/thread_safety_annotations.hpp"
#include "platform/layout/layout.hpp"
#include "platform/proc/interpreted_program.hpp"
#include "policy_identity/policy_process_table.hpp"

namespace quenlith::policyd {

// What the looks at processes of one scan have found out, shared between them (and their threads): the
// verdict on each mapped file (by the device, inode and path the memory map gives) and on each folder,
// by the one rule for code root alone could have put there (platform/fs/roots_own_code.hpp). At most `capacity` of each are kept. Made for one scan, never kept longer: a
// verdict is the state of its file when first looked at.
class PolicyUserCodeMemo {
public:
    static constexpr std::size_t capacity = 16384;

    explicit PolicyUserCodeMemo(const platform::layout::Layout& layout);

    struct File {
        dev_t device = 0; // as the file's own status gives them
        ino_t inode = 0;
        bool closed = false; // root's alone
    };

    // Every folder from `folder` up to the limit (the Layout's root for a folder below it, else "/") is
    // a real folder of root's alone; folders that do not exist (removed since a file of theirs was
    // mapped) are passed over, as only one who may change the folder above could have removed them.
    bool foldersClosed(std::filesystem::path folder);
    std::optional<File> file(const platform::proc::FileMapping& mapping) const;
    void remember(const platform::proc::FileMapping& mapping, File file);

private:
    std::filesystem::path root_;
    mutable platform::locks::CheckedMutex lock_;
    std::map<std::string, bool> folders_ GUARDED_BY(lock_);
    std::map<std::tuple<std::uint64_t, std::uint64_t, std::string>, File> files_ GUARDED_BY(lock_);
};

// Whether a process runs code that a user could have written, beside the programs it is judged by: a
// session that allows a program, or leaves a program of the desktop running, allows what that program's
// file holds, not whatever else a user makes it run. Its running image and the programs of `judged`
// (see openRunningImages: the program the system's ELF interpreter runs, an ELF program mapped beside
// the image) are left out, each being judged by what it holds; everything else counts:
//  - a file it maps executable (a library, a preload) that is not root's alone: one a user other than
//    root owns or may write, or that lies in a folder such a user may change (the folders up to the
//    Layout's root for a file below it, else up to "/"; a sticky folder others may write is one), or on
//    a file system that is not one root mounted for code (FUSE, nosuid);
//  - a loader preload in its environment (LD_PRELOAD, LD_AUDIT) naming a path of that kind: the
//    library may have been read and unmapped again, and the variable tells it all the same. What
//    /etc/ld.so.preload names is root's choice and, once loaded, one of the mappings above.
// A mapping that is gone by the time it is looked at is not counted; what cannot be read counts.
// Fails with ESRCH or ENOENT once the process has ended.
//
// Bounded by what it reads: the memory map (16 MiB at most), the first 1 MiB of the environment (a
// larger one counts), and one status of each file and folder named there.
// `memoryMap`, when not empty, is the process's memory map as it was just read.
std::expected<bool, int> runsUserWritableCode(const PolicyProcessDirectory& process,
                                              std::span<const PolicyRunningImage> judged, PolicyUserCodeMemo& memo,
                                              std::string_view memoryMap = {});
// The same with a memo of its own.
std::expected<bool, int> runsUserWritableCode(const PolicyProcessDirectory& process,
                                              std::span<const PolicyRunningImage> judged,
                                              const platform::layout::Layout& layout);

// The first problem of the loader preloads of `environment` (NUL-separated "NAME=value" entries): a
// path of LD_PRELOAD or LD_AUDIT that `rootsAlone` does not accept; none when every one is accepted.
// Bare library names are searched where the system's libraries are, and pass.
std::optional<std::string> preloadProblem(std::string_view environment,
                                          const std::function<bool(const std::filesystem::path&)>& rootsAlone);

} // namespace quenlith::policyd
