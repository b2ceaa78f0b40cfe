#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/crypto/sha256.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "platform/locks/thread_safety_annotations.hpp"

namespace quenlith::model {

// The SHA-256 of a file that is still being written, computed on a thread of its own close behind
// the writer, so the digest of a finished download costs no second pass over the file.
//
// It hashes what the file holds, never past the end the writer announced. The writer gathers what it
// writes in blocks of `blockBytes` and hands each block's buffer over once the block is written, along
// with its new end; the thread hashes those bytes from the buffers it was handed (a bounded queue of
// at most `queueBytes`) instead of reading them back, and the writer goes on in a buffer the digest has
// hashed from before, so no byte is copied for the digest. What it holds no buffer of (what the file
// held before, or a block that came while the queue was full) it reads from its own descriptor, in
// blocks of at most `blockBytes`. The writer marks the ends
// of what it has accepted for good (keep); the digest stops exactly there on its way and keeps its
// state. When the writer cuts the file back below what was already hashed (a rejected attempt), the
// digest drops its copies past the cut and goes on from the last kept state at or below the cut, or
// from the first byte when there is none, so it only ever covers the bytes the file finally holds and
// never hashes an accepted part twice. `stop` is asked before each block; once it holds, the digest
// gives up, as it does at a read error or a file shorter than announced.
class GrowingFileDigest {
public:
    // The digest's state over a file's first `end` bytes, at an end the writer accepted for good.
    struct Checkpoint {
        std::uint64_t end = 0;
        platform::crypto::Sha256 state;
    };

    // `from`: the state over the file's first bytes as an earlier digest of the same, unchanged file
    // left it; hashing goes on after them.
    GrowingFileDigest(platform::fs::UniqueFd file, std::size_t blockBytes, std::function<bool()> stop,
                      std::optional<Checkpoint> from = std::nullopt);
    // Stops hashing and waits for the thread.
    ~GrowingFileDigest();
    GrowingFileDigest(const GrowingFileDigest&) = delete;
    GrowingFileDigest& operator=(const GrowingFileDigest&) = delete;

    // The file now holds its first `end` bytes (called as they are written); the digest reads the new
    // bytes from the file.
    void extend(std::uint64_t end) EXCLUDES(mutex_);
    // The same, with the writer's buffer (`blockBytes` long) whose first `size` bytes are the ones
    // just before `end` exactly as they were written to the file. While its queue has room the digest
    // takes the buffer, hashes them from it, and leaves `written` another buffer of `blockBytes` for
    // the writer's next bytes (one it has hashed from before, or a new one); otherwise `written` stays
    // the writer's and the bytes are read from the file.
    void extend(std::uint64_t end, std::unique_ptr<char[]>& written, std::size_t size) EXCLUDES(mutex_);
    // The first `end` bytes are accepted for good: call it before anything past them is written.
    void keep(std::uint64_t end) EXCLUDES(mutex_);
    // The file is about to be cut back to `end` bytes: call it before truncating.
    void cutBack(std::uint64_t end) EXCLUDES(mutex_);
    // Waits until the first `total` bytes are hashed; their digest in lowercase hexadecimal, or none
    // when the file could not be read that far or `stop` held.
    std::optional<std::string> finish(std::uint64_t total) EXCLUDES(mutex_);

    // The state at the last accepted end the digest has passed (or was started from), none before
    // the first: what a later digest of the file, unchanged, may start from.
    std::optional<Checkpoint> checkpoint() EXCLUDES(mutex_);

    // Bytes folded into the digest so far (they may still be dropped by a cut below them).
    std::uint64_t hashed() EXCLUDES(mutex_);
    // Bytes folded into the digest so far, the ones hashed again after a cut included.
    std::uint64_t bytesHashed() EXCLUDES(mutex_);
    // Bytes read back from the file so far (those it had no copy of), the ones read again after a
    // cut included.
    std::uint64_t bytesRead() EXCLUDES(mutex_);

    // How many bytes past the hashed ones wake the thread: fewer wait for more (or for finish()).
    // Small, so the thread stays close behind the writer and its queue stays short.
    static constexpr std::uint64_t wakeBytes = 1 << 18;
    // The most the buffers handed over and waiting to be hashed take (rounded up to whole blocks).
    static constexpr std::size_t queueBytes = std::size_t{4} << 20;

private:
    // A buffer the writer handed over: the file's bytes from `offset` on, as the writer wrote them.
    struct Block {
        std::uint64_t offset = 0;
        std::size_t size = 0;
        std::unique_ptr<char[]> data;
        std::uint64_t end() const { return offset + size; }
    };

    void run() EXCLUDES(mutex_);
    // After a cut below what was hashed: `digest` goes on from the state kept at or below the cut,
    // else starts again from the first byte.
    void restartAfterCut(std::optional<platform::crypto::Sha256>& digest) REQUIRES(mutex_);
    // A buffer for the writer in place of one it handed over: a spare one, else a new one. Called
    // only while the queue has room, so that at most the queue's share, the block being hashed and
    // the writer's own exist.
    std::unique_ptr<char[]> bufferForWriter() REQUIRES(mutex_);
    void recycle(Block& block) REQUIRES(mutex_);
    // Bytes that may be read now (the announced end, no further than the total once it is known).
    std::uint64_t readable() const REQUIRES(mutex_) { return total_ && *total_ < end_ ? *total_ : end_; }

    platform::fs::UniqueFd file_;
    const std::size_t blockBytes_;
    const std::function<bool()> stop_;

    platform::locks::CheckedMutex mutex_;
    std::condition_variable_any changed_;
    std::uint64_t end_ GUARDED_BY(mutex_) = 0;        // what the writer announced
    std::uint64_t hashed_ GUARDED_BY(mutex_) = 0;     // bytes folded into the digest
    std::uint64_t reading_ GUARDED_BY(mutex_) = 0;    // end of the block being read, while one is
    std::uint64_t generation_ GUARDED_BY(mutex_) = 0; // moves on each cut below what was hashed or is being read
    std::uint64_t lowestCut_ GUARDED_BY(mutex_) = 0;  // the lowest cut the thread has not handled yet
    std::uint64_t handledGeneration_ GUARDED_BY(mutex_) = 0; // the generation the thread last handled
    std::uint64_t kept_ GUARDED_BY(mutex_) = 0;       // the last accepted end (keep)
    std::optional<std::uint64_t> savedEnd_ GUARDED_BY(mutex_); // where the thread's kept state stands
    std::optional<Checkpoint> saved_ GUARDED_BY(mutex_);       // the kept state itself
    std::uint64_t bytesRead_ GUARDED_BY(mutex_) = 0;
    std::uint64_t bytesHashed_ GUARDED_BY(mutex_) = 0;
    std::deque<Block> queued_ GUARDED_BY(mutex_); // buffers handed over in file order, not yet hashed
    std::vector<std::unique_ptr<char[]>> spare_ GUARDED_BY(mutex_); // hashed from, for the writer's next blocks
    // Moves on each cut, so a block being hashed is not put back stale.
    std::uint64_t cuts_ GUARDED_BY(mutex_) = 0;
    bool waiting_ GUARDED_BY(mutex_) = false;               // the thread waits for more bytes
    std::optional<std::uint64_t> total_ GUARDED_BY(mutex_); // set by finish()
    std::optional<std::string> digest_ GUARDED_BY(mutex_);  // the result, once ended_
    bool ended_ GUARDED_BY(mutex_) = false;
    bool abandon_ GUARDED_BY(mutex_) = false; // the owner no longer wants the digest
    std::thread thread_;
};

} // namespace quenlith::model
