#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/unique_fd.hpp"
#include "platform/proc/elf_program.hpp"

namespace quenlith::platform::proc {

// A program started as "<ELF interpreter> PROGRAM" (the dynamic loader run as a command) runs while
// /proc/<pid>/exe names the interpreter, a file of the distribution: whatever judges a process by its
// image must judge such a process by the program the interpreter mapped instead. This is the one place
// that tells the two apart.

// One file mapping of a process's memory map (/proc/<pid>/maps).
struct FileMapping {
    std::string range;        // "start-end" as printed: the mapping's entry in /proc/<pid>/map_files
    bool executable = false;  // mapped with execute permission
    std::uint64_t device = 0; // the printed major:minor as a dev_t
    std::uint64_t inode = 0;
    std::string path;         // as printed; a file removed or replaced since ends in " (deleted)"
    friend bool operator==(const FileMapping&, const FileMapping&) = default;
};

// The memory-map text of the process whose /proc directory is open as `processDirectory` (at most
// 16 MiB: EFBIG beyond).
std::expected<std::string, int> readMemoryMap(int processDirectory);

// The file mappings of a memory-map text, in order; anonymous memory and the kernel's "[...]" entries
// are left out, and so is any line that is not well formed.
std::vector<FileMapping> fileMappings(std::string_view maps);

// The interpreter paths the ABIs fix (glibc's and musl's, for the architectures Linux runs on), as
// programs name them in their headers.
const std::vector<std::string_view>& systemInterpreterPaths();

// Whether the "exe" link text may name an interpreter (its file name begins with "ld"): the cheap test
// that spares every other process the look at the interpreter paths.
bool mayNameSystemInterpreter(std::string_view linkText);

// Whether the running image `image`, reached through a process's "exe" link whose text is `linkText`,
// is the system's ELF interpreter: the link names the file one of the interpreter paths resolves to,
// and that file is the image; or the link says the image was removed from there (an upgrade replaced
// the interpreter while the process ran) and the image is owned by root, as only the distribution's
// own file at that place can be. The paths are looked up on this machine and, for a system installed
// under another `root` (a test's), under that root too, where that system's own files lie.
bool isSystemInterpreter(std::string_view linkText, const struct stat& image,
                         const std::filesystem::path& root = "/");

// The program an interpreter process runs: among the files it maps with execute permission, other
// than the interpreter `interpreter` itself, the one that is an ELF program (libraries, the C library
// among them, are not). It is opened read-only through the process's map_files entry where this
// process may (root with the capability to), otherwise by its printed path when the file there is the
// very file mapped (the same device and inode).
struct InterpretedProgram {
    FileMapping mapping;
    fs::UniqueFd fd;
    struct stat status {};
};

// Reads the memory map of the process whose /proc directory is open as `processDirectory`. Fails with
// ENOEXEC when no program is mapped (the interpreter has not mapped one yet, or runs none), with
// ENOTUNIQ when more than one is (which of them runs cannot be told), and otherwise with the errno of
// a read (ESRCH or ENOENT once the process has ended).
std::expected<InterpretedProgram, int> openInterpretedProgram(int processDirectory, const struct stat& interpreter);

// Every file such an interpreter process maps executable that is an ELF program, in the order of its
// memory map: none, one, or several (a library that looks like a program, preloaded beside the program
// the interpreter runs). Fails as above, but never with ENOEXEC or ENOTUNIQ.
std::expected<std::vector<InterpretedProgram>, int> openInterpretedPrograms(int processDirectory,
                                                                            const struct stat& interpreter);

// The same for any process: every file it maps executable other than `image` (its running image, or
// the interpreter) that `kindOf` calls an ELF program (given the file open and its status; elfKindOf
// when empty), in the order of its memory map.
std::expected<std::vector<InterpretedProgram>, int> openMappedPrograms(
    int processDirectory, const struct stat& image, const std::function<ElfKind(int, const struct stat&)>& kindOf = {});
// The same over the memory-map text `maps` the caller has read from that process.
std::expected<std::vector<InterpretedProgram>, int> openMappedPrograms(
    int processDirectory, std::string_view maps, const struct stat& image,
    const std::function<ElfKind(int, const struct stat&)>& kindOf = {});

} // namespace quenlith::platform::proc
