/*
 * Judges a process by the ELF kind of its image and of the files it maps executable, and tells
 * whether an open file holds the system interpreter's content. Kinds are looked up by file status
 * in the shared kinds_ first, and a file is opened only when its kind is not remembered; the
 * caller's ScanMemo stands before that for mapped files. In doubt the two answers lean opposite
 * ways: an unreadable file is not the interpreter, while an unreadable process counts as hiding
 * something unless it has gone.
 */
#include "policy_identity/policy_program_files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/codesign/bundle_tree.hpp"
#include "platform/fs/roots_own_code.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/proc/executable_mappings.hpp"
#include "platform/proc/interpreted_program.hpp"
#include "policy_identity/policy_process_table.hpp"

namespace quenlith::policyd {
namespace fs = platform::fs;
namespace proc = platform::proc;
namespace {

// "<pid>/<entry>" below /proc held open, or the full path.
std::string entryPath(int procFolder, pid_t pid, const char* entry) {
    char path[64];
    std::snprintf(path, sizeof path, procFolder == AT_FDCWD ? "/proc/%d/%s" : "%d/%s", static_cast<int>(pid), entry);
    return path;
}

// ENOENT is a /proc name no longer there, ESRCH an entry of a folder still held open whose process
// has ended.
bool gone(int error) { return error == ENOENT || error == ESRCH; }

std::optional<std::string> digestOf(int fd, const struct stat& status, platform::codesign::FileDigestCache* cache) {
    auto digest = platform::codesign::digestOpenFile(fd, status, static_cast<std::uint64_t>(status.st_size), cache);
    return digest ? std::optional<std::string>(std::move(*digest)) : std::nullopt;
}

} // namespace

PolicyProgramFiles::PolicyProgramFiles(platform::layout::Layout layout,
                                       std::shared_ptr<platform::codesign::FileDigestCache> digests)
    : layout_(std::move(layout)),
      digests_(std::move(digests)),
      kinds_(capacity, capacity * sizeof(proc::ElfKind), [](proc::ElfKind) { return sizeof(proc::ElfKind); }) {}

proc::ElfKind PolicyProgramFiles::kindOf(int fd, const struct stat& status) {
    return *kinds_.recall(fd, status, [fd] { return std::optional(proc::elfKindOf(fd)); });
}

bool PolicyProgramFiles::isSystemInterpreterContent(int fd, const struct stat& status) {
    if (!S_ISREG(status.st_mode) || status.st_size <= 0 || kindOf(fd, status) != proc::ElfKind::sharedObject) {
        return false;
    }
    std::optional<std::string> own;
    std::vector<std::string> seen;
    for (const auto path : proc::systemInterpreterPaths()) {
        for (const auto& candidate : {std::string(path), layout_.resolve(std::string(path)).string()}) {
            // The system's interpreter is root's own code, by the one rule (never a user's FUSE server's).
            char resolved[4096];
            if (!fs::isRootsOwnCode(candidate.c_str(), resolved, layout_.root().c_str())) {
                continue;
            }
            const std::string file(resolved);
            // Several candidates can resolve to one file, which is then opened and compared once.
            if (std::find(seen.begin(), seen.end(), file) != seen.end()) {
                continue;
            }
            seen.push_back(file);
            fs::UniqueFd interpreter(::open(resolved, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
            struct stat st {};
            // Ownership is tested again on the descriptor, since the path may lead to another file
            // by the time it is opened. A different size rules out equal content without reading
            // either file.
            if (!interpreter || ::fstat(interpreter.get(), &st) != 0 ||
                !fs::ownedByRootAlone(st, fs::RootsAloneKind::file) || st.st_size != status.st_size) {
                continue;
            }
            if (st.st_dev == status.st_dev && st.st_ino == status.st_ino) {
                return true;
            }
            // The file's own digest is taken only once a candidate of the same size turns up, and
            // then kept for the later ones. If it cannot be had, no candidate could match, so the
            // search ends.
            if (!own) {
                own = digestOf(fd, status, digests_.get());
                if (!own) {
                    return false;
                }
            }
            // A candidate that cannot be read gives an empty optional, which never equals own,
            // filled by now.
            if (digestOf(interpreter.get(), st, digests_.get()) == own) {
                return true;
            }
        }
    }
    return false;
}

bool PolicyProgramFiles::hidesWhatItRuns(pid_t pid, int procFolder, ScanMemo& memo,
                                         const std::vector<off_t>& copiedSizes) {
    struct stat image {};
    // Without AT_SYMLINK_NOFOLLOW the status is that of the image file itself, not of the "exe"
    // link.
    if (::fstatat(procFolder, entryPath(procFolder, pid, "exe").c_str(), &image, 0) != 0) {
        return !gone(errno);
    }
    // With copiedSizes {70000}, an image of 70000 bytes answers true here, before its kind is
    // asked.
    if (!S_ISREG(image.st_mode) ||
        std::find(copiedSizes.begin(), copiedSizes.end(), image.st_size) != copiedSizes.end()) {
        return true;
    }
    std::optional<proc::ElfKind> imageKind = kinds_.find(image);
    if (!imageKind) {
        fs::UniqueFd opened(::openat(procFolder, entryPath(procFolder, pid, "exe").c_str(), O_RDONLY | O_CLOEXEC));
        struct stat status {};
        if (!opened || ::fstat(opened.get(), &status) != 0) {
            return !gone(errno);
        }
        // The fresh status goes with the descriptor, so the kind is remembered under the identity
        // of the file actually read.
        imageKind = kindOf(opened.get(), status);
    }
    if (*imageKind != proc::ElfKind::program) {
        return true;
    }
    const auto process = PolicyProcessDirectory::open(pid, procFolder);
    if (!process) {
        return !gone(process.error());
    }
    const auto mappings = proc::executableFileMappings(process->fd());
    if (!mappings) {
        return !gone(mappings.error());
    }
    for (const auto& mapping : *mappings) {
        // The key is the memory map's device and inode, which on some filesystems (btrfs
        // subvolumes) differ from what stat gives. The memo's value therefore holds the stat pair,
        // the only one comparable with image.
        const std::pair key{mapping.device, mapping.inode};
        auto known = memo.files.find(key);
        if (known == memo.files.end()) {
            // The map_files link reaches the mapped file itself, even when its path has since been
            // deleted or replaced.
            const std::string entry = "map_files/" + mapping.range;
            struct stat status {};
            if (::fstatat(process->fd(), entry.c_str(), &status, 0) != 0) {
                if (gone(errno)) {
                    continue; // unmapped meanwhile, or the process ended
                }
                return true;
            }
            ScanMemo::File file{status.st_dev, status.st_ino, false};
            if (!S_ISREG(status.st_mode)) {
                return true;
            }
            if (const auto kind = kinds_.find(status)) {
                file.program = *kind == proc::ElfKind::program;
                known = memo.files.emplace(key, file).first;
            }
            if (known == memo.files.end()) {
                fs::UniqueFd opened(::openat(process->fd(), entry.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
                struct stat now {};
                if (!opened || ::fstat(opened.get(), &now) != 0) {
                    if (gone(errno)) {
                        continue;
                    }
                    return true;
                }
                file = {now.st_dev, now.st_ino, kindOf(opened.get(), now) == proc::ElfKind::program};
                known = memo.files.emplace(key, file).first;
            }
        }
        // The memo keeps facts about files, not verdicts, because the answer depends on whose
        // image is compared: a program of inode 12 passes in a process whose image is inode 12 on
        // that device, but gives true in one whose image is inode 15. Mapped libraries are no
        // programs and never decide.
        if (known->second.program && (known->second.device != image.st_dev || known->second.inode != image.st_ino)) {
            return true;
        }
    }
    return false;
}

} // namespace quenlith::policyd
