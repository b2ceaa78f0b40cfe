/*
 * Keeps a process-wide claim on a lock file in the coordination directory, so that cooperating
 * processes have at most one GUI writer at a time. acquireGUIWriter opens or creates the file,
 * checks it, locks it and parks the descriptor in a static state. withAbsentGUIWriter takes the
 * same lock just for the length of one callback and refuses when the writer is active here or
 * elsewhere. Both hold the state's mutex throughout.
 */
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/fs/acl.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/lock.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "storage/quenlith_safe_storage.hpp"

namespace quenlith::storage {
namespace fs = platform::fs;
namespace {

// The process's one GUI writer state: the lock and the descriptor that holds the writer lock file,
// kept open (and locked) until the process exits.
struct GUIWriterState {
    platform::locks::CheckedMutex writerLock;
    int writerDescriptor = -1;
};

GUIWriterState& writerState() {
    static GUIWriterState state;
    return state;
}

// An empty regular file of the real user with one link and mode 0600.
bool isLockFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::getuid() && st.st_nlink == 1 && (st.st_mode & 0777) == 0600 &&
           st.st_size == 0;
}

// The lock belongs to the open file, not to its name. If the name was removed or replaced between
// open and lock, another process could lock the new file at the same time, so both callers run
// this once they hold the lock.
bool stillNamed(int dirfd, int fd) {
    auto named = fs::statAt(dirfd, std::string(QuenlithSafeStorage::guiWriterLockName));
    auto open = fs::statFd(fd);
    return named && open && fs::sameFile(*named, *open);
}

} // namespace

// Makes up to 26 tries with 10 ms between them, so a lock that stays taken fails after about 250
// ms (25 pauses; the last try does not sleep). An error other than EWOULDBLOCK ends the loop at
// once.
bool QuenlithSafeStorage::acquireGUIWriterLock(int fd) {
    for (int attempt = 0; attempt < 26; ++attempt) {
        auto locked = fs::lock(fd, fs::LockKind::exclusive, fs::LockWait::nonBlocking);
        if (locked) {
            return true;
        }
        if (locked.error() != EWOULDBLOCK) {
            return false;
        }
        if (attempt < 25) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return false;
}

QuenlithSafeStorage::Result<void> QuenlithSafeStorage::acquireGUIWriter() const {
    auto& state = writerState();
    platform::locks::LockGuard guard(state.writerLock);
    // A repeated call in the same process succeeds without touching the file.
    if (state.writerDescriptor >= 0) {
        return {};
    }
    auto dir = openDirectory(coordinationDirectory(), true, true);
    if (!dir) {
        return std::unexpected(dir.error());
    }
    const std::string lockPath = coordinationDirectory().path + "/" + std::string(guiWriterLockName);
    auto file = fs::openAt(dir->get(), std::string(guiWriterLockName), O_RDWR | O_CREAT, 0600);
    if (!file) {
        return std::unexpected(QuenlithSafeStorageError::io("open the state-writer lock", file.error()).at(lockPath));
    }
    auto status = fs::statFd(file->get());
    if (!status || !isLockFile(*status) || !fs::stripExtendedACL(file->get())) {
        return std::unexpected(QuenlithSafeStorageError::unsafeRecord().at(lockPath));
    }
    if (!acquireGUIWriterLock(file->get())) {
        return std::unexpected(QuenlithSafeStorageError::io("lock the state-writer lock", EWOULDBLOCK).at(lockPath));
    }
    if (!stillNamed(dir->get(), file->get())) {
        return std::unexpected(QuenlithSafeStorageError::unsafeRecord().at(lockPath));
    }
    // release() stops `file` from closing the descriptor at return, which would drop the lock; the
    // error returns above do let it close.
    state.writerDescriptor = file->release();
    return {};
}

// Matches the exact operation text and errno that acquireGUIWriter sets, so that text must change
// in both places together.
bool QuenlithSafeStorage::guiWriterIsElsewhere(const QuenlithSafeStorageError& error) {
    return error.kind == QuenlithSafeStorageError::Kind::io && error.errorNumber == EWOULDBLOCK &&
           error.operation == "lock the state-writer lock";
}

bool QuenlithSafeStorage::withAbsentGUIWriter(const std::function<bool()>& work) const {
    auto& state = writerState();
    platform::locks::LockGuard guard(state.writerLock);
    // Never inside the application itself.
    if (state.writerDescriptor >= 0) {
        return false;
    }
    // Unlike acquireGUIWriter, this neither creates nor repairs: extra ACL entries lead to a
    // refusal below instead of being stripped.
    auto dir = openDirectory(coordinationDirectory(), false, false);
    if (!dir) {
        return false;
    }
    // Without the file no application has ever run here: do nothing.
    auto file = fs::openAt(dir->get(), std::string(guiWriterLockName), O_RDWR | O_NONBLOCK);
    if (!file) {
        return false;
    }
    const auto acl = fs::extendedACLState(file->get());
    auto status = fs::statFd(file->get());
    if (!acl.valid || acl.hasEntries || !status || !isLockFile(*status)) {
        return false;
    }
    if (!fs::lock(file->get(), fs::LockKind::exclusive, fs::LockWait::nonBlocking)) {
        return false;
    }
    if (!stillNamed(dir->get(), file->get())) {
        return false;
    }
    // Runs with the mutex and the file lock still held. A false result means either that `work`
    // did not run or that it returned false itself.
    return work ? work() : false;
}

} // namespace quenlith::storage
