#include "platform/proc/code_loading_gate.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/fs/roots_own_code.hpp"

namespace quenlith::platform::proc {
namespace {

namespace fs = platform::fs;

// Set once, before the process starts a thread or loads anything; only ever goes from false to true.
// The loader calls come from any library and carry no context, so the gate can only be the process's.
std::atomic<bool> gateClosed{false};

// The refused file's line on standard error, with the reason: the loader's callers say nothing of a
// handle they did not get.
void sayRefused(const char* path, fs::NotRootsOwnCode why) {
    const char* reason = "it or a folder above it may be changed by someone other than root";
    switch (why) {
    case fs::NotRootsOwnCode::notFound:
        reason = "it cannot be found";
        break;
    case fs::NotRootsOwnCode::othersMayChange:
        break;
    case fs::NotRootsOwnCode::fuse:
        reason = "it lies on a FUSE file system, whose server makes up what it holds";
        break;
    case fs::NotRootsOwnCode::nosuid:
        reason = "it lies on a file system mounted nosuid, as the mounts made for a user are";
        break;
    case fs::NotRootsOwnCode::fileSystemUnknown:
        reason = "the kernel does not say what file system it lies on";
        break;
    }
    static constexpr char kStart[] = "refused to load ";
    static constexpr char kMiddle[] = ": ";
    static constexpr char kEnd[] = " (the application loads only code root alone could have put there)\n";
    (void)!::write(2, kStart, sizeof kStart - 1);
    (void)!::write(2, path, std::strlen(path));
    (void)!::write(2, kMiddle, sizeof kMiddle - 1);
    (void)!::write(2, reason, std::strlen(reason));
    (void)!::write(2, kEnd, sizeof kEnd - 1);
}

// The path to load, or none when the call is refused.
const char* admitted(const char* file, char (&resolved)[4096]) {
    if (file == nullptr || !gateClosed.load(std::memory_order_acquire) || std::strchr(file, '/') == nullptr) {
        return file;
    }
    auto why = fs::NotRootsOwnCode::notFound;
    if (fs::isRootsOwnCode(file, resolved, "/", &why)) {
        return resolved;
    }
    sayRefused(file, why);
    return nullptr;
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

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

