#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/unique_fd.hpp"
#include "platform/layout/layout.hpp"

namespace quenlith::policyd {

// What /proc/<pid>/stat says of a process that the daemon's checks need.
struct PolicyProcessRecord {
    pid_t pid = 0;
    pid_t parentPid = 0;
    char state = '?';
    std::uint64_t flags = 0; // the kernel's process flags
    std::uint64_t startTicks = 0;
    // The page faults of the whole process so far (minor and major), and its virtual size in bytes: a
    // process that maps or runs anything new changes one of them (0 when the kernel does not say).
    std::uint64_t faults = 0;
    std::uint64_t virtualBytes = 0;
    // The pages resident in its address space, counted for the address space rather than the process:
    // a helper that shares it (clone with CLONE_VM) and maps and touches a program over a region of the
    // same size changes neither the process's faults nor its size, but this (0 when not said).
    std::uint64_t residentPages = 0;
    // Zombie or dead: the process has ended and only waits to be reaped.
    bool isZombie() const { return state == 'Z' || state == 'X'; }
    // Ended, or on its way out: a process that has begun to exit (PF_EXITING) has already given up its
    // image and never runs user code again.
    bool hasEnded() const { return isZombie() || (flags & 0x4) != 0; }
    friend bool operator==(const PolicyProcessRecord&, const PolicyProcessRecord&) = default;
};

// One process's /proc directory, held open: every read through it concerns that very process, and
// fails with ESRCH once it has ended, even when its pid is reused meanwhile.
class PolicyProcessDirectory {
public:
    // ENOENT (or ESRCH) when no such process exists. `procFolder` as for processEffectiveUID.
    static std::expected<PolicyProcessDirectory, int> open(pid_t pid, int procFolder = AT_FDCWD);

    pid_t pid() const { return pid_; }
    int fd() const { return fd_.get(); }

    std::expected<PolicyProcessRecord, int> record() const;
    // The effective user id. The directory's owner is the effective user of a dumpable process; a
    // directory owned by root may also be a non-dumpable process of another user, which only the
    // status file tells.
    std::expected<uid_t, int> effectiveUID() const;
    // The text of the "exe" link as the kernel gives it (a removed image ends in " (deleted)").
    std::expected<std::string, int> executableLink() const;
    // The running image itself, read-only.
    std::expected<platform::fs::UniqueFd, int> openImage() const;

private:
    PolicyProcessDirectory(pid_t pid, platform::fs::UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}
    pid_t pid_ = 0;
    platform::fs::UniqueFd fd_;
};

class PolicyProgramFiles;

// How a process's program was found.
enum class PolicyImageSource {
    image,              // its running image, through its "exe" link
    interpreted,        // its image is the system's ELF interpreter, run as "ld.so PROGRAM": the program
                        // the interpreter mapped
    unknownInterpreted, // its image is the system's ELF interpreter and which program it runs cannot be
                        // told (none mapped yet, or several): the interpreter itself
    mapped,             // a program its image maps executable beside itself (code that loads a program
                        // by itself, or a library that looks like one)
    userFile,           // a file of its user that the distribution's program it runs (an interpreter)
                        // was given to run
    memberScript,       // a script of the desktop catalogue that the distribution installs, which the
                        // distribution's interpreter runs as the script's own first line started it
};

// The running image of a process: the file open through its "exe" link and the path it runs from, or
// for a program run by the system's ELF interpreter, the program the interpreter mapped.
struct PolicyRunningImage {
    platform::fs::UniqueFd fd;
    struct stat status {};
    // The "exe" link text it was opened through; read again later, it tells whether the process
    // executed another program meanwhile.
    std::string link;
    // The program's path, without the kernel's " (deleted)".
    std::string path;
    // What lstat found at `path` when it was found to name the program (none when it does not).
    std::optional<struct stat> onDisk;
    // The path no longer names the program (it was removed or replaced on disk), or names it only in
    // the process's own mount namespace.
    bool deleted = false;
    // The program lies where no path of this mount namespace reaches it (a file system mounted only in
    // the process's own namespace): `path` is the one that namespace shows, and is deleted as well. It
    // is known by its content alone.
    bool unplaced = false;
    PolicyImageSource source = PolicyImageSource::image;
    // For an interpreted or mapped program: its mapping's entry in the process's map_files.
    std::string mapping;
};

// Opens the running image and works out its path: the link text names the very file that runs, or
// the link says " (deleted)" and the path no longer names it. When that image is the system's ELF
// interpreter, the program the interpreter mapped is opened in its place (with the same path rules,
// the memory map's path standing for the link), so the process is judged as that program; when that
// program cannot be told, the interpreter stays the image. The interpreter is known by its path (the
// interpreter of this machine, or of the system under the Layout's root) or by what it holds (a copy
// of it anywhere, under any name). Fails with the errno of the link or the open, with EINVAL for an
// image that is not a regular file, and with ESTALE when the path names another file than the one
// running although the kernel does not call it deleted (a race with a rename; the caller tries again
// later).
std::expected<PolicyRunningImage, int> openRunningImage(const PolicyProcessDirectory& process,
                                                       const platform::layout::Layout& layout,
                                                       PolicyProgramFiles& programs);

// The image the process was started from, opened and placed as openRunningImage does, without reading
// what the process maps: so nothing here waits for the process's own memory lock, which a program
// that is just loading its libraries holds for as long as it waits for a processor. An image that is
// the system's ELF interpreter comes back as unknownInterpreted (the program it runs is told only by
// what it maps), any other as image. Fails as openRunningImage does.
std::expected<PolicyRunningImage, int> openStartedImage(const PolicyProcessDirectory& process,
                                                       const platform::layout::Layout& layout,
                                                       PolicyProgramFiles& programs);

// Every image a process may be judged by, in the order of its memory map: for an interpreter, the
// program it runs as openRunningImage opens it, or when it maps several programs (a library that looks
// like one, preloaded beside the program it runs) the interpreter itself (unknownInterpreted) followed
// by each of them (interpreted); for any other image, the image followed by every other ELF program the
// process maps executable (mapped). Never empty. With `memoryMap`, the memory map it read is kept there
// (left empty when none could be read).
std::expected<std::vector<PolicyRunningImage>, int> openRunningImages(const PolicyProcessDirectory& process,
                                                                     const platform::layout::Layout& layout,
                                                                     PolicyProgramFiles& programs,
                                                                     std::string* memoryMap = nullptr);

// Whether the process still runs the very program `image` was opened for: the same "exe" link and,
// for a program run by the interpreter or mapped beside the image, the same program found again among
// those it maps (or still none, or several, to be told apart).
bool stillRunsImage(const PolicyProcessDirectory& process, const PolicyRunningImage& image,
                    PolicyProgramFiles& programs);

// The path of the program a process runs, for grouping and for a parent's application: its image's
// path (imagePathOfLink of its "exe" link), or for a process run by the system's ELF interpreter the
// program's path. `unknownProgram` is set for an interpreter whose program cannot be told, whose own
// path is answered. Fails with the errno of the link.
std::expected<std::string, int> processProgramPath(pid_t pid, const platform::layout::Layout& layout,
                                                   PolicyProgramFiles& programs, bool* unknownProgram = nullptr,
                                                   int procFolder = AT_FDCWD);

// The path of a link text: the text without a trailing " (deleted)" when the full text names no file.
std::string imagePathOfLink(const std::string& linkText);

// A process held through a pidfd: signals sent through it reach that process or nobody, even when
// its pid is reused meanwhile.
class PolicyProcessHandle {
public:
    // ESRCH when no process has that pid.
    static std::expected<PolicyProcessHandle, int> open(pid_t pid);

    pid_t pid() const { return pid_; }
    // The process has ended (it may still wait to be reaped).
    bool hasExited() const;
    // Waits at most `limit` for the process to end (woken by the kernel when it does): whether it has.
    bool waitForExit(std::chrono::milliseconds limit) const;
    // 0, or the errno (ESRCH once the process has ended).
    int sendSignal(int signalNumber) const;

private:
    PolicyProcessHandle(pid_t pid, platform::fs::UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}
    pid_t pid_ = 0;
    platform::fs::UniqueFd fd_;
};

// The same reads by pid, for a quick look at many processes without holding any: the effective user
// id (as PolicyProcessDirectory::effectiveUID) and the "exe" link text. `procFolder`, when given, is
// /proc held open (see openProcFolder): each look then starts there rather than at "/".
std::expected<uid_t, int> processEffectiveUID(pid_t pid, int procFolder = AT_FDCWD);
std::expected<std::string, int> processExecutableLink(pid_t pid, int procFolder = AT_FDCWD);
// The record (as PolicyProcessDirectory::record) by pid, the same way.
std::expected<PolicyProcessRecord, int> processRecord(pid_t pid, int procFolder = AT_FDCWD);
// The size of the executable mappings of its address space, in KiB (its status's VmExe and VmLib, which
// the kernel keeps exactly, whichever process sharing the address space mapped them; 0 for a kernel
// thread), the same way. A region reserved without execute permission and mapped over with a program
// later changes it, while its virtual size, its own page faults and its image stay as they were.
std::expected<std::uint64_t, int> processExecutableMappingKiB(pid_t pid, int procFolder = AT_FDCWD);

// /proc opened as a folder to start lookups from, for one scan of many processes; none when it cannot
// be opened (the lookups then take full paths). Opened afresh for each scan, so it shows the pids of
// the caller's namespace at that time.
std::optional<platform::fs::UniqueFd> openProcFolder();

// Every process id in /proc (thread-group leaders), in directory order; at most `limit` of them:
// EOVERFLOW when there are more.
std::expected<std::vector<pid_t>, int> listProcessIDs(std::size_t limit);

// The kernel's limit on processes: the smaller of kernel.pid_max and kernel.threads-max; no value
// when either cannot be read.
std::optional<std::int64_t> processLimit();

// Whether the process exists and has not ended: its record reads and is not a zombie; when the
// record cannot be read for another reason than its absence, kill(pid, 0) decides.
bool processIsLive(pid_t pid);

} // namespace quenlith::policyd
