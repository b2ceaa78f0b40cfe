#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/download/model_download_manager.hpp"
#include "platform/dispatch/virtual_dispatcher.hpp"
#include "platform/log/logger.hpp"
#include "storage/quenlith_safe_storage.hpp"
#include "support/https_server/https_test_server.hpp"
#include "support/tar_writer/tar_writer.hpp"
#include "support/temp_root.hpp"

namespace quenlith::model::testing {

inline constexpr const char* kPackPath = "/background-assets/QuenlithModel";

// The generated model files as the pack carries them.
struct PackFiles {
    std::string model;
    std::string projector;
};
const PackFiles& fixturePack();

// The pack's entries: "Contents" with both files and "Manifest.json", in the order a packer writes them.
std::vector<quenlith::testing::TarEntry> packEntries(const PackFiles& files = fixturePack());

std::string sha256Of(const std::string& bytes);

// One manager per test over a temporary root, the local HTTPS server serving the pack at the pack's
// path (a hook may answer a request itself), the virtual dispatcher (the job runs on the thread that
// calls runJob), back-off waits that are recorded instead of slept, and a free-space figure the test
// sets.
class ModelDownloadTest : public ::testing::Test {
protected:
    using Misbehaviour = std::function<std::optional<quenlith::testing::HttpReply>(const quenlith::testing::HttpRequest&)>;

    ModelDownloadTest();
    ~ModelDownloadTest() override;

    // Writes a pack of these entries as the served archive and describes it (the catalogue files'
    // sizes and digests are those of `files`).
    void publish(const std::vector<quenlith::testing::TarEntry>& entries, const PackFiles& files = fixturePack());
    // Serves exactly these bytes as the archive and describes them.
    void publishBytes(const std::string& archive, const PackFiles& files = fixturePack());
    // A fresh manager over `configuration` (by default the published pack's).
    std::shared_ptr<ModelDownloadManager> makeManager();
    std::shared_ptr<ModelDownloadManager> makeManager(ModelArchiveConfiguration configuration);

    // startDownload and the job it queued, on this thread.
    void download(ModelDownloadManager& manager);
    void runJob() { dispatcher_->runUntilIdle(); }

    std::string stateOf(ModelDownloadManager& manager);
    std::optional<std::string> errorOf(ModelDownloadManager& manager);

    // The ranges the server was asked for, in order.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> requestedRanges() const;

    // Folders of the manager's tree, made owner-controlled as the manager makes them.
    void prepare(const storage::QuenlithSafeStorage::Directory& directory);
    storage::QuenlithSafeStorage::Directory dataDirectory() const { return storage_.dataDirectory(); }
    std::filesystem::path dataFolder() const { return storage_.dataDirectory().path; }
    std::filesystem::path modelsFolder() const { return storage_.modelsDirectory().path; }
    std::filesystem::path downloadFolder() const { return storage_.modelDownloadDirectory().path; }
    std::filesystem::path archiveFile() const { return downloadFolder() / "QuenlithModel-1.0.0.aar"; }
    std::filesystem::path partialFile() const { return downloadFolder() / "QuenlithModel-1.0.0.aar.partial"; }
    std::filesystem::path modelFile() const;
    std::filesystem::path projectorFile() const;
    // Installs files of these contents as if an earlier run had.
    void installFiles(const std::string& model, const std::string& projector);
    void writeFile(const std::filesystem::path& path, const std::string& bytes);

    quenlith::testing::TempRoot root_;
    platform::layout::Layout layout_;
    storage::QuenlithSafeStorage storage_;
    quenlith::testing::HttpsTestServer server_;
    std::shared_ptr<platform::dispatch::VirtualDispatcher> dispatcher_ =
        std::make_shared<platform::dispatch::VirtualDispatcher>();
    std::shared_ptr<platform::log::CapturingSink> log_ = std::make_shared<platform::log::CapturingSink>();

    std::filesystem::path served_;           // the archive the server answers with
    ModelArchiveConfiguration configuration_; // the published pack
    platform::http::ClientConfiguration transport_;
    std::optional<std::uint64_t> availableBytes_; // none: the figure cannot be read
    std::function<void()> onReady_;
    int removalPolls_ = 600;

    std::mutex mutex_;
    Misbehaviour misbehave_;
    std::vector<std::chrono::milliseconds> waits_;
    // What each finished download's digest hashed, and how much of it it read back from the partial file.
    struct DigestCounts {
        std::uint64_t hashed = 0;
        std::uint64_t readBack = 0;
        friend bool operator==(const DigestCounts&, const DigestCounts&) = default;
    };
    std::vector<DigestCounts> digests_;
    std::atomic<int> readyCalls_{0};
};

} // namespace quenlith::model::testing
