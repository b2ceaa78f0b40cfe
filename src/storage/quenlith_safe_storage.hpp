#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs/unique_fd.hpp"
#include "platform/layout/layout.hpp"
#include "storage/quenlith_safe_storage_error.hpp"

namespace quenlith::storage {

// Owner-controlled directories and atomic records of the user who runs the process.
//
// Every directory on the way to a record is opened descriptor by descriptor from "/", never through
// a symbolic link, and must be controlled by that user (or root). The product's own directories
// (everything under the per-user "Quenlith" folder, and the last component of any directory used)
// belong to the user, carry mode 0700 and no extended ACL entries; records are regular 0600 files of
// the user with one link. A record is published by writing a temporary beside it, flushing it and
// renaming it into place, then flushing the directory; readers and writers of one directory exclude
// each other through an advisory lock on the directory descriptor.
//
// The object only holds where the per-user folder is (from the Layout and the password database);
// every operation opens and closes its own descriptors.
class QuenlithSafeStorage {
public:
    struct Directory {
        std::string path; // absolute
        Directory appending(std::string_view component) const;
        friend bool operator==(const Directory&, const Directory&) = default;
    };

    class ReadResult {
    public:
        enum class Kind { value, missing, invalid };
        static ReadResult value(std::string bytes) { return ReadResult(Kind::value, std::move(bytes)); }
        static ReadResult missing() { return ReadResult(Kind::missing, {}); }
        static ReadResult invalid() { return ReadResult(Kind::invalid, {}); }
        Kind kind() const { return kind_; }
        // The bytes for `value`, no value otherwise.
        std::optional<std::string> data() const {
            return kind_ == Kind::value ? std::optional<std::string>(bytes_) : std::nullopt;
        }
        friend bool operator==(const ReadResult&, const ReadResult&) = default;

    private:
        ReadResult(Kind kind, std::string bytes) : kind_(kind), bytes_(std::move(bytes)) {}
        Kind kind_;
        std::string bytes_;
    };

    using Validator = std::function<bool(std::string_view)>;
    template <class T>
    using Result = std::expected<T, QuenlithSafeStorageError>;

    // Points of a write, each just before a step: writing the bytes, protecting and flushing the
    // temporary, publishing it, flushing the folder. A test hook may stop the process there, or answer
    // an errno to make the step that follows fail with it (0 lets it run).
    enum class WritePoint { temporaryCreated, bytesWritten, temporaryFlushed, published };
    using WriteHook = std::function<int(WritePoint)>;

    static constexpr std::string_view temporaryPrefix = ".quenlith-safe-";
    static constexpr std::string_view temporarySuffix = ".tmp";
    static constexpr std::size_t maximumRecordNameBytes = 180;
    static constexpr double defaultStaleTemporaryAgeSeconds = 3600;

    // The per-user folder of the effective user, found through the password database under the
    // Layout's root ("~/.local/share/Quenlith").
    explicit QuenlithSafeStorage(platform::layout::Layout layout);

    const platform::layout::Layout& layout() const { return layout_; }

    // The named directories (naming one never creates it). When the effective user has no home
    // folder, their paths are empty and every operation on them refuses the directory.
    const Directory& applicationSupportDirectory() const { return applicationSupport_; }
    Directory dataDirectory() const { return applicationSupport_.appending("data"); }
    Directory modelsDirectory() const { return dataDirectory().appending("models"); }
    Directory modelDownloadDirectory() const { return dataDirectory().appending("model-download"); }
    Directory cacheDirectory() const { return applicationSupport_.appending("cache"); }
    Directory updateCacheDirectory() const { return cacheDirectory().appending("updates"); }
    Directory downloadCacheDirectory() const { return cacheDirectory().appending("downloads"); }
    Directory coordinationDirectory() const { return applicationSupport_.appending("coordination"); }

    // --- Directories ---------------------------------------------------------------------------
    // An open, close-on-exec descriptor of the directory, owned by the caller.
    Result<platform::fs::UniqueFd> openDirectory(const Directory& directory, bool create, bool repairingMetadata) const;
    Result<platform::fs::UniqueFd> openExistingDirectory(const Directory& directory) const;
    Result<platform::fs::UniqueFd> openPreparedDirectory(const Directory& directory) const;
    Result<void> prepare(const Directory& directory) const;
    // True when the directory opens (repairing its metadata); false when a component is missing.
    Result<bool> existingDirectoryIsSafe(const Directory& directory) const;
    static Result<std::string> resolveExistingDirectory(std::string_view path);
    // A regular file of the effective user with one link, left without extended ACL entries at 0600.
    static bool protectOwnedRegularFile(int fd);

    // --- Records -------------------------------------------------------------------------------
    static bool validRecordName(std::string_view name);

    // The repairing read: may create the directory and tightens the directory's and the record's
    // metadata.
    ReadResult read(std::string_view name, const Directory& directory, bool createDirectory, std::int64_t maxBytes,
                    const Validator& validate = {}) const;
    // The durable read: changes nothing and proves that what it read is on stable storage.
    ReadResult readDurableExisting(std::string_view name, const Directory& directory, std::int64_t maxBytes,
                                   const Validator& validate = {}) const;

    // Publishes the record over any existing one; true on success.
    Result<bool> replace(std::string_view bytes, std::string_view name, const Directory& directory,
                         std::int64_t maxBytes, const Validator& validate = {}) const;
    Result<bool> replace(std::string_view bytes, std::string_view name, std::int64_t maxBytes,
                         const Validator& validate = {}) const {
        return replace(bytes, name, dataDirectory(), maxBytes, validate);
    }
    // True when created; false when a record of that name exists (left untouched).
    Result<bool> createIfAbsent(std::string_view bytes, std::string_view name, const Directory& directory,
                                std::int64_t maxBytes, const Validator& validate = {}) const;
    // Creates prefix + random UUID + suffix and answers that name.
    Result<std::string> createUnique(std::string_view bytes, std::string_view prefix, std::string_view suffix,
                                     const Directory& directory, std::int64_t maxBytes,
                                     const Validator& validate = {}) const;
    Result<std::string> createUnique(std::string_view bytes, std::string_view prefix, std::string_view suffix,
                                     std::int64_t maxBytes, const Validator& validate = {}) const {
        return createUnique(bytes, prefix, suffix, dataDirectory(), maxBytes, validate);
    }
    // True when the record is gone afterwards.
    bool remove(std::string_view name, const Directory& directory, bool createDirectory) const;
    // Best effort: removes write temporaries no writer holds that are at least `olderThanSeconds` old.
    void removeStaleTemporaryFiles(const Directory& directory,
                                   double olderThanSeconds = defaultStaleTemporaryAgeSeconds) const;

    // --- GUI writer lock and data removal ------------------------------------------------------
    static constexpr std::string_view guiWriterLockName = "gui-writer.lock";
    // Makes this process (now or already) the user's one GUI writer, held until exit. Its refusal
    // names the folder or file that stopped it and why.
    Result<void> acquireGUIWriter() const;
    // Whether acquireGUIWriter's refusal is that another process is the GUI writer already.
    static bool guiWriterIsElsewhere(const QuenlithSafeStorageError& error);
    // An exclusive lock on `fd` within 26 non-blocking attempts 10 ms apart.
    static bool acquireGUIWriterLock(int fd);
    // Runs `work` only while no process holds the GUI writer lock, holding it meanwhile; false when
    // the work did not run.
    bool withAbsentGUIWriter(const std::function<bool()>& work) const;
    // Deletes the data folder and the cache tree when every entry is one the product creates.
    bool removeDataAndCacheDirectories() const;
    bool removeCacheDirectory(bool validatingOnly) const;
    enum class CacheLevel { cacheFolder, updatesFolder, updateFolder, downloadsFolder };
    bool cleanCache(int fd, CacheLevel level, bool validatingOnly, int& remaining) const;

    // Test seam: called at each point of every write of this object.
    void setWriteHook(WriteHook hook) { writeHook_ = std::move(hook); }

private:
    platform::layout::Layout layout_;
    Directory applicationSupport_;
    WriteHook writeHook_;

    ReadResult readRecord(std::string_view name, const Directory& directory, bool createDirectory,
                          std::int64_t maxBytes, const Validator& validate, bool repairingMetadata) const;
    Result<bool> write(std::string_view bytes, std::string_view name, const Directory& directory,
                       std::int64_t maxBytes, const Validator& validate, bool onlyIfAbsent) const;
    bool isProductDirectory(const std::string& pathSoFar, bool last) const;
    int reach(WritePoint point) const { return writeHook_ ? writeHook_(point) : 0; }
};

} // namespace quenlith::storage
