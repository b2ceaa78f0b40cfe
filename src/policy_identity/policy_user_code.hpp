#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/layout/layout.hpp"
#include "policy_identity/policy_process_table.hpp"

namespace quenlith::policyd {

// Whether a process runs code that a user could have written, beside the programs it is judged by: a
// session that allows a program, or leaves a program of the desktop running, allows what that program's
// file holds, not whatever else a user makes it run. Its running image and the programs of `judged`
// (see openRunningImages: the program the system's ELF interpreter runs, an ELF program mapped beside
// the image) are left out, each being judged by what it holds; everything else counts:
//  - a file it maps executable (a library, a preload) that a user other than root owns or may write, or that
//    lies in a folder such a user may change (the folders up to the Layout's root for a file below it,
//    else up to "/"), or on a file system whose content its own server makes up (FUSE);
//  - a loader preload in its environment (LD_PRELOAD, LD_AUDIT) naming a path of that kind: the
//    library may have been read and unmapped again, and the variable tells it all the same. What
//    /etc/ld.so.preload names is root's choice and, once loaded, one of the mappings above.
// A mapping that is gone by the time it is looked at is not counted; what cannot be read counts.
// Fails with ESRCH or ENOENT once the process has ended.
//
// Bounded by what it reads: the memory map (16 MiB at most), the first 1 MiB of the environment (a
// larger one counts), and one status of each file and folder named there.
std::expected<bool, int> runsUserWritableCode(const PolicyProcessDirectory& process,
                                              std::span<const PolicyRunningImage> judged,
                                              const platform::layout::Layout& layout);

// The first problem of the loader preloads of `environment` (NUL-separated "NAME=value" entries): a
// path of LD_PRELOAD or LD_AUDIT that `rootsAlone` does not accept; none when every one is accepted.
// Bare library names are searched where the system's libraries are, and pass.
std::optional<std::string> preloadProblem(std::string_view environment,
                                          const std::function<bool(const std::filesystem::path&)>& rootsAlone);

} // namespace quenlith::policyd
