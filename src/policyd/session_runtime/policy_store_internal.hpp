#pragma once

// Shared by the store's record and lease files; not part of the store's interface.

#include <sys/stat.h>

#include <expected>
#include <string>
#include <type_traits>

#include "platform/fs/unique_fd.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "policyd/session_runtime/policy_store.hpp"

namespace quenlith::policyd::store_detail {

// Carries an error out of the store's steps to the public operation that turns it into a value.
struct Failure {
    PolicyPersistenceError error;
};

[[noreturn]] inline void fail(PolicyStoreError error) {
    throw Failure{std::move(error)};
}

// Runs `body`, turning a failure into the operation's error value.
template <class F>
auto catching(F&& body) -> std::expected<std::invoke_result_t<F&>, PolicyPersistenceError> {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            body();
            return {};
        } else {
            return body();
        }
    } catch (Failure& failure) {
        return std::unexpected(std::move(failure.error));
    }
}

// A fresh ".policy-<uuid>.tmp" name.
std::string temporaryName();

// A regular file with the expected owner and group, permission bits exactly 0600 and one link.
bool isSafeRegularFile(const struct stat& st, uid_t owner, gid_t group);

// Reads exactly `size` bytes from the start of `fd`: interrupted reads are repeated, another failure
// is io "read", an early end of file io "short_read".
std::string readExactly(int fd, std::size_t size);
// The same into `bytes`, whose storage is reused: a buffer that already has the size is not cleared
// first.
void readExactlyInto(int fd, std::size_t size, std::string& bytes);

// Writes all of `bytes`: interrupted writes are repeated, another failure is io "write", a write of
// nothing io "short_write".
void writeAll(int fd, std::string_view bytes);

} // namespace quenlith::policyd::store_detail

namespace quenlith::policyd {

// The directory guard of every public operation: the instance lock, then the folder opened without
// following links and checked (a directory of the expected owner and group, mode exactly 0700), and,
// for operations that write or sweep, the folder's exclusive flock. All are released on destruction.
class SCOPED_CAPABILITY PolicyStore::Guard {
public:
    enum class Access { read, write };
    Guard(const PolicyStore& store, Access access) ACQUIRE(store.lock_);
    ~Guard() RELEASE() = default;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    int fd() const { return fd_.get(); }

private:
    platform::locks::LockGuard<platform::locks::CheckedMutex> lock_;
    platform::fs::UniqueFd fd_;
};

} // namespace quenlith::policyd
