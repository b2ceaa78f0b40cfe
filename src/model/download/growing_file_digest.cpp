#include "model/download/growing_file_digest.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "platform/crypto/hex.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/fs/io.hpp"

namespace quenlith::model {

GrowingFileDigest::GrowingFileDigest(platform::fs::UniqueFd file, std::size_t blockBytes, std::function<bool()> stop,
                                     std::optional<Checkpoint> from)
    : file_(std::move(file)), blockBytes_(std::max<std::size_t>(blockBytes, 1)), stop_(std::move(stop)) {
    if (from) {
        end_ = from->end;
        hashed_ = from->end;
        kept_ = from->end;
        savedEnd_ = from->end;
        saved_ = std::move(from);
    }
    thread_ = std::thread([this] { run(); });
}

std::optional<GrowingFileDigest::Checkpoint> GrowingFileDigest::checkpoint() {
    platform::locks::LockGuard lock(mutex_);
    return saved_;
}

GrowingFileDigest::~GrowingFileDigest() {
    {
        platform::locks::LockGuard lock(mutex_);
        abandon_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void GrowingFileDigest::extend(std::uint64_t end) {
    std::unique_ptr<char[]> none;
    extend(end, none, 0);
}

void GrowingFileDigest::extend(std::uint64_t end, std::unique_ptr<char[]>& written, std::size_t size) {
    bool wake = false;
    {
        platform::locks::LockGuard lock(mutex_);
        end_ = std::max(end_, end);
        // The writer's buffer joins the queue while there is room, and the writer goes on in another;
        // otherwise the bytes are read from the file.
        const std::size_t room = std::max<std::size_t>(queueBytes / blockBytes_, 1);
        if (written && size > 0 && size <= blockBytes_ && size <= end && queued_.size() < room) {
            auto replacement = bufferForWriter();
            queued_.push_back(Block{end - size, size, std::exchange(written, std::move(replacement))});
        }
        // The thread is woken only once a good share is there.
        wake = waiting_ && end_ >= hashed_ + wakeBytes;
    }
    if (wake) {
        changed_.notify_all();
    }
}

std::unique_ptr<char[]> GrowingFileDigest::bufferForWriter() {
    if (!spare_.empty()) {
        auto buffer = std::move(spare_.back());
        spare_.pop_back();
        return buffer;
    }
    // Left uninitialised: only what the writer puts in is hashed.
    return std::unique_ptr<char[]>(new char[blockBytes_]);
}

void GrowingFileDigest::recycle(Block& block) {
    if (block.data) {
        spare_.push_back(std::move(block.data));
    }
    block.size = 0;
}

void GrowingFileDigest::keep(std::uint64_t end) {
    {
        platform::locks::LockGuard lock(mutex_);
        kept_ = std::max(kept_, end);
    }
    changed_.notify_all(); // the thread may already stand there
}

void GrowingFileDigest::cutBack(std::uint64_t end) {
    {
        platform::locks::LockGuard lock(mutex_);
        end_ = end;
        kept_ = std::min(kept_, end);
        ++cuts_;
        // The buffers past the cut no longer hold what the file holds.
        while (!queued_.empty() && queued_.back().offset >= end) {
            recycle(queued_.back());
            queued_.pop_back();
        }
        if (!queued_.empty() && queued_.back().end() > end) {
            queued_.back().size = static_cast<std::size_t>(end - queued_.back().offset);
        }
        if (end < std::max(hashed_, reading_)) {
            lowestCut_ = generation_ == handledGeneration_ ? end : std::min(lowestCut_, end);
            ++generation_;
        }
    }
    changed_.notify_all();
}

std::uint64_t GrowingFileDigest::hashed() {
    platform::locks::LockGuard lock(mutex_);
    return hashed_;
}

std::uint64_t GrowingFileDigest::bytesHashed() {
    platform::locks::LockGuard lock(mutex_);
    return bytesHashed_;
}

std::uint64_t GrowingFileDigest::bytesRead() {
    platform::locks::LockGuard lock(mutex_);
    return bytesRead_;
}

std::optional<std::string> GrowingFileDigest::finish(std::uint64_t total) {
    platform::locks::UniqueLock lock(mutex_);
    total_ = total;
    changed_.notify_all();
    changed_.wait(lock, [this]() REQUIRES(mutex_) { return ended_; });
    return digest_;
}

void GrowingFileDigest::restartAfterCut(std::optional<platform::crypto::Sha256>& digest) {
    handledGeneration_ = generation_;
    if (saved_ && saved_->end <= lowestCut_) {
        *digest = saved_->state;
        hashed_ = saved_->end;
    } else {
        saved_.reset();
        savedEnd_.reset();
        digest.emplace();
        hashed_ = 0;
    }
}

void GrowingFileDigest::run() {
    std::optional<platform::crypto::Sha256> digest;
    digest.emplace();
    std::uint64_t generation = 0;
    // Left uninitialised: every byte hashed was read first.
    const std::unique_ptr<char[]> buffer(new char[blockBytes_]);
    std::optional<std::string> result;

    platform::locks::UniqueLock lock(mutex_);
    if (saved_) {
        *digest = saved_->state; // started from an earlier digest's state
    }
    for (;;) {
        waiting_ = true;
        const auto keepsHere = [&]() REQUIRES(mutex_) { return hashed_ == kept_ && savedEnd_ != kept_; };
        changed_.wait(lock, [&]() REQUIRES(mutex_) {
            return abandon_ || generation_ != generation || total_ || readable() >= hashed_ + wakeBytes ||
                   keepsHere();
        });
        waiting_ = false;
        if (abandon_) {
            break;
        }
        if (generation_ != generation) {
            generation = generation_;
            restartAfterCut(digest);
            continue;
        }
        if (keepsHere()) {
            saved_ = Checkpoint{hashed_, *digest};
            savedEnd_ = hashed_;
            continue;
        }
        if (hashed_ >= readable()) {
            // Only reached once the total is known: complete when all of it is hashed.
            if (file_.valid() && hashed_ == *total_) {
                const auto value = digest->finish();
                result = platform::crypto::hexLower(
                    std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
            }
            break;
        }
        const std::uint64_t offset = hashed_;
        std::uint64_t limit = std::min<std::uint64_t>(readable() - offset, blockBytes_);
        if (offset < kept_) {
            limit = std::min(limit, kept_ - offset); // a block ends at the accepted end, to keep the state there
        }
        // Buffers wholly hashed already (read from the file meanwhile, or before a restart) go.
        while (!queued_.empty() && queued_.front().end() <= offset) {
            recycle(queued_.front());
            queued_.pop_front();
        }
        std::optional<Block> handed;
        if (!queued_.empty() && queued_.front().offset <= offset) {
            handed = std::move(queued_.front());
            queued_.pop_front();
            limit = std::min(limit, handed->end() - offset);
        } else if (!queued_.empty()) {
            limit = std::min(limit, queued_.front().offset - offset); // read only up to the next buffer
        }
        const auto length = static_cast<std::size_t>(limit);
        const std::uint64_t cuts = cuts_;
        reading_ = offset + length;
        lock.unlock();

        bool read = (handed || file_.valid()) && !stop_();
        std::size_t filled = 0;
        const char* bytes = handed ? handed->data.get() + (offset - handed->offset) : buffer.get();
        while (read && !handed && filled < length) {
            const auto n = platform::fs::readSomeAt(file_.get(), buffer.get() + filled, length - filled, offset + filled);
            read = n && *n > 0;
            filled += read ? *n : 0;
        }

        lock.lock();
        bytesRead_ += filled;
        if (generation_ != generation || !read) {
            if (handed) {
                recycle(*handed);
            }
            reading_ = 0;
            if (generation_ != generation) {
                continue; // cut back while reading: what was read may be gone
            }
            break; // a read error, a file shorter than announced, or `stop`
        }
        lock.unlock();
        // The block still counts as being read, so a cut below its end from here on moves the
        // generation and the next round starts again.
        digest->update(bytes, length);
        lock.lock();
        hashed_ = offset + length;
        bytesHashed_ += length;
        reading_ = 0;
        if (handed) {
            // What is left of the buffer goes back in front, unless a cut came meanwhile (it may be
            // past the cut; the file holds what counts).
            if (handed->end() > hashed_ && cuts_ == cuts && generation_ == generation) {
                queued_.push_front(std::move(*handed));
            } else {
                recycle(*handed);
            }
        }
    }
    digest_ = std::move(result);
    ended_ = true;
    lock.unlock();
    changed_.notify_all();
}

} // namespace quenlith::model
