#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/codesign/file_digest_cache.hpp"
#include "platform/fs/file_memory.hpp"
#include "platform/layout/layout.hpp"
#include "platform/proc/elf_program.hpp"

namespace quenlith::policyd {

// What the files a process maps executable are, for judging a process by every program it runs rather
// than by its image alone: an ELF program (an executable with an entry point that is no library) or
// something else, remembered by each file's identity (device, inode, size, modification and status-
// change times) so that the libraries every process maps are read once; and whether an image is the
// system's ELF interpreter by what it holds, wherever it lies and whatever it is called.
//
// Safe to share between threads. Holds at most 16384 kinds, the oldest forgotten first.
class PolicyProgramFiles {
public:
    static constexpr std::size_t capacity = 16384;

    PolicyProgramFiles(platform::layout::Layout layout, std::shared_ptr<platform::codesign::FileDigestCache> digests);

    // The kind of the open regular file `fd` whose status is `status`.
    platform::proc::ElfKind kindOf(int fd, const struct stat& status);

    // Whether the open file `fd` (of status `status`) holds what the system's ELF interpreter holds: the
    // same size and SHA-256 as the file one of the interpreter's usual paths leads to, on this machine or
    // under the Layout's root. Only a file that is no program (the interpreter is a shared object) is
    // read, and only when its size matches.
    bool isSystemInterpreterContent(int fd, const struct stat& status);

    // The files one scan has looked at, by the device and inode the memory map gives: each one's own
    // device and inode and whether it is a program. One per scan and thread, never kept.
    struct ScanMemo {
        struct File {
            dev_t device = 0;
            ino_t inode = 0;
            bool program = false;
        };
        std::map<std::pair<std::uint64_t, std::uint64_t>, File> files;
    };

    // Whether only the resolution of the live process `pid` can tell what it runs, its image's path
    // saying too little: its image is no ELF program (a copy of the interpreter under any name runs the
    // program it maps), its image has one of the sizes `copiedSizes` (those of installed programs that a
    // copy anywhere stands for), or it maps executable an ELF program other than its image. True as
    // well when it cannot be read (its resolution settles it); false once it has ended. `procFolder`
    // as for PolicyProcessDirectory::open.
    bool hidesWhatItRuns(pid_t pid, int procFolder, ScanMemo& memo, const std::vector<off_t>& copiedSizes);

private:
    platform::layout::Layout layout_;
    std::shared_ptr<platform::codesign::FileDigestCache> digests_;
    platform::fs::FileMemory<platform::proc::ElfKind> kinds_;
};

} // namespace quenlith::policyd
