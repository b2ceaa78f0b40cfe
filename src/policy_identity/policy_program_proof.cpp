#include "policy_identity/policy_program_proof.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <string>
#include <string_view>

#include "platform/fs/at.hpp"
#include "platform/fs/io.hpp"
#include "platform/proc/process_status.hpp"

namespace quenlith::policyd::PolicyProgramProof {
namespace {

namespace fs = platform::fs;

// A /proc children file is a few kilobytes; nothing longer is read.
constexpr std::size_t maximumProcFileBytes = 65536;

std::optional<std::string> readProcFile(int directory, const std::string& name) {
    auto fd = fs::openAt(directory, name, O_RDONLY);
    if (!fd) {
        return std::nullopt;
    }
    auto bytes = fs::readAll(fd->get(), maximumProcFileBytes);
    if (!bytes) {
        return std::nullopt;
    }
    return std::move(*bytes);
}

// The running image's file (device and inode) of the process whose /proc folder is `directory`.
std::optional<std::pair<dev_t, ino_t>> imageOf(int directory) {
    struct stat st {};
    if (::fstatat(directory, "exe", &st, 0) != 0) {
        return std::nullopt;
    }
    return std::pair{st.st_dev, st.st_ino};
}

} // namespace

std::optional<Credentials> read(int processDirectory) {
    const auto status = platform::proc::readProcessStatusAt(processDirectory, "status");
    if (!status || !status->gids || !status->parentPid) {
        return std::nullopt;
    }
    return Credentials{status->gids->real, status->gids->effective, status->gids->saved, *status->parentPid};
}

bool holdsGroup(const Credentials& credentials, gid_t group) {
    return credentials.saved == group && credentials.real != group;
}

bool isProven(int processDirectory, pid_t pid, gid_t group, Forks forks, int procFolder) {
    const auto own = read(processDirectory);
    if (!own) {
        return false;
    }
    if (holdsGroup(*own, group)) {
        return true;
    }
    if (forks != Forks::applicationInterface || own->parent <= 1) {
        return false;
    }
    const std::string parentName = std::to_string(own->parent);
    const auto parentDirectory =
        fs::openDirectoryAt(procFolder, procFolder == AT_FDCWD ? "/proc/" + parentName : parentName);
    if (!parentDirectory) {
        return false;
    }
    const auto parent = read(parentDirectory->get());
    if (!parent || !holdsGroup(*parent, group) || own->real != parent->real || own->effective != parent->real ||
        own->saved != parent->real) {
        return false;
    }
    const auto image = imageOf(processDirectory);
    const auto parentImage = imageOf(parentDirectory->get());
    if (!image || !parentImage || *image != *parentImage) {
        return false;
    }
    // The parent's only child is this process. A parent that forks runs one thread; its children are
    // listed under that thread, those a child made with CLONE_PARENT too.
    const auto children = readProcFile(parentDirectory->get(),
                                       "task/" + std::to_string(own->parent) + "/children");
    if (!children || *children != std::to_string(pid) + " ") {
        return false;
    }
    // Still that parent's child: the parent read is the one this process has.
    const auto after = read(processDirectory);
    return after && after->parent == own->parent;
}

} // namespace quenlith::policyd::PolicyProgramProof
