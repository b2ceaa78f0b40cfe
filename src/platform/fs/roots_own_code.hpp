#pragma once

#include <sys/stat.h>

#include <optional>

namespace quenlith::platform::fs {

// Code root alone could have put where it is: the one rule every check asks before it trusts a file
// as code (the application's loading gate, the scans' judgement of what a process runs beside its
// program, the system's own programs). A file is root's alone when
//  - it is a regular file of root's that no one else may write: no write bit for its group or for
//    others (an access list that lets anyone else write shows there too, as its mask);
//  - every folder on its resolved path is a folder of root's that no one else may write. A sticky
//    folder that others may write is no exception: anyone may put a name there (a hard link to
//    root's file, say, which keeps an old copy of a library after root replaced it);
//  - each lies on a file system root mounted for code, as the kernel tells it: not FUSE (fuse,
//    fuseblk, any subtype: its server, which may be any user's process, makes up every status it
//    answers, owner and mode included, and every byte read), and not mounted nosuid (which every helper
//    that mounts for a user adds, fusermount, udisks and the like, and on which the kernel itself
//    would not honour a set-ID program).

enum class RootsAloneKind { file, folder };

// Why a file is not root's own code.
enum class NotRootsOwnCode {
    notFound,          // it, or a folder of its path, cannot be opened
    othersMayChange,   // it or a folder of its path is not root's, not of its kind, or others may write it
    fuse,              // it or a folder of its path lies on FUSE
    nosuid,            // it or a folder of its path lies on a file system mounted nosuid
    fileSystemUnknown, // the kernel does not say what file system it lies on
};

// What the status says alone: `status` is of the kind, root's, and no one else may write it.
bool ownedByRootAlone(const struct stat& status, RootsAloneKind kind);

// Why the file system that `fd` lies on (any descriptor, O_PATH will do) is not one root mounted for
// code (fuse, nosuid or fileSystemUnknown); none when it is one.
std::optional<NotRootsOwnCode> notCodeFileSystem(int fd);
inline bool onCodeFileSystem(int fd) { return !notCodeFileSystem(fd).has_value(); }

// Both, for the file or folder open as `fd`.
bool heldByRootAlone(int fd, RootsAloneKind kind);

// The whole rule for the file that `path` names: it and every folder of its resolved path, from the
// folder `top` down ("/": all of them; a test's stand-in for the system's root: the folders above it
// are the machine's, not judged; a path not below `top` is judged from "/"). When so, `resolved`
// holds the resolved path (load that, and nothing can be swapped in between); when not, `why` (when
// given) says why. Allocates nothing of its own and takes no lock, so that the loader's callers may ask it.
bool isRootsOwnCode(const char* path, char (&resolved)[4096], const char* top = "/",
                    NotRootsOwnCode* why = nullptr);

} // namespace quenlith::platform::fs
