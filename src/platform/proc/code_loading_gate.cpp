#include "platform/proc/code_loading_gate.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace quenlith::platform::proc {
namespace {

// Set once, before the process starts a thread or loads anything; only ever goes from false to true.
// The loader calls come from any library and carry no context, so the gate can only be the process's.
std::atomic<bool> gateClosed{false};

// Root's, and no one else may change it: a file writable by no one else, a folder in which no one else
// may replace an entry (no one else may write it, or it is sticky, as /tmp is: there only an entry's
// owner may rename or remove it, and the entry that follows is root's in turn).
bool heldByRootAlone(int descriptor, bool lastComponent) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || status.st_uid != 0) {
        return false;
    }
    const bool othersWrite = (status.st_mode & S_IWOTH) != 0 || ((status.st_mode & S_IWGRP) != 0 && status.st_gid != 0);
    if (lastComponent) {
        return S_ISREG(status.st_mode) && !othersWrite;
    }
    return S_ISDIR(status.st_mode) && (!othersWrite || (status.st_mode & S_ISVTX) != 0);
}

void sayRefused(const char* path) {
    static constexpr char kStart[] = "refused to load ";
    static constexpr char kEnd[] = ": the application loads only code that root alone may write\n";
    (void)!::write(2, kStart, sizeof kStart - 1);
    (void)!::write(2, path, std::strlen(path));
    (void)!::write(2, kEnd, sizeof kEnd - 1);
}

// The path to load, or none when the call is refused.
const char* admitted(const char* file, char (&resolved)[4096]) {
    if (file == nullptr || !gateClosed.load(std::memory_order_acquire) || std::strchr(file, '/') == nullptr) {
        return file;
    }
    if (isRootsOwnCode(file, resolved)) {
        return resolved;
    }
    sayRefused(file);
    return nullptr;
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

bool isRootsOwnCode(const char* path, char (&resolved)[4096]) {
    static_assert(sizeof resolved >= PATH_MAX);
    if (::realpath(path, resolved) == nullptr || resolved[0] != '/') {
        return false;
    }
    int folder = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || !heldByRootAlone(folder, false)) {
        if (folder >= 0) {
            ::close(folder);
        }
        return false;
    }
    // A resolved path has no "." or ".." and no repeated slash; each component is opened below the last
    // without following a link, so the file checked is the file named.
    char component[NAME_MAX + 1];
    const char* at = resolved + 1;
    bool sound = true;
    while (sound && *at != '\0') {
        const char* end = std::strchr(at, '/');
        const std::size_t length = end == nullptr ? std::strlen(at) : static_cast<std::size_t>(end - at);
        if (length == 0 || length > NAME_MAX) {
            sound = false;
            break;
        }
        std::memcpy(component, at, length);
        component[length] = '\0';
        const int inner = ::openat(folder, component, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        ::close(folder);
        folder = inner;
        sound = folder >= 0 && heldByRootAlone(folder, end == nullptr);
        at = end == nullptr ? at + length : end + 1;
    }
    if (folder >= 0) {
        ::close(folder);
    }
    return sound;
}

void closeCodeLoadingToOthersFiles() { gateClosed.store(true, std::memory_order_release); }

void* gatedDlopen(const char* file, int mode) {
    char resolved[4096];
    const char* path = admitted(file, resolved);
    if (file != nullptr && path == nullptr) {
        return nullptr;
    }
    static const auto real = next<void* (*)(const char*, int)>("dlopen");
    return real == nullptr ? nullptr : real(path, mode);
}

void* gatedDlmopen(Lmid_t namespaceId, const char* file, int mode) {
    char resolved[4096];
    const char* path = admitted(file, resolved);
    if (file != nullptr && path == nullptr) {
        return nullptr;
    }
    static const auto real = next<void* (*)(Lmid_t, const char*, int)>("dlmopen");
    return real == nullptr ? nullptr : real(namespaceId, path, mode);
}

} // namespace quenlith::platform::proc

