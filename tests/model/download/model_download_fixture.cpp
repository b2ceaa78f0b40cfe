/*
 * Wires a download manager to a local HTTPS server, a virtual dispatcher and recording hooks, so a
 * test can drive a whole download and inspect it afterwards. Publishing writes the served archive
 * and fills in the configuration from the same bytes, so sizes and digests agree with what the
 * server sends. Configuration, transport and layout go into a manager when makeManager runs, so a
 * test changes them first. The hooks instead read the fixture when they are called and see later
 * changes. Waits and digest counts are recorded under one mutex, which also covers fetching the
 * misbehaviour hook.
 */
#include "model/download/model_download_fixture.hpp"

#include <fstream>

#include "model/wrapper/model_catalog.hpp"
#include "platform/crypto/sha256.hpp"
#include "support/model_fixtures/model_fixtures.hpp"
#include "support/text_file.hpp"

namespace quenlith::model::testing {

using quenlith::testing::HttpReply;
using quenlith::testing::HttpRequest;
using quenlith::testing::TarEntry;

// Both files are read once, on the first call, and later callers share the same strings, so using
// this as a default argument costs no further file reads.
const PackFiles& fixturePack() {
    static const PackFiles files{quenlith::testing::readText(quenlith::testing::fixtureModelPath()),
                                 quenlith::testing::readText(quenlith::testing::fixtureProjectorPath())};
    return files;
}

// The file names come from the catalogue, as do those in the specs of publishBytes, so the packed
// entries and the expected files cannot drift apart.
std::vector<TarEntry> packEntries(const PackFiles& files) {
    return {
        TarEntry::folder("Contents/"),
        TarEntry::file("Contents/" + std::string(ModelCatalog::visionModelFile), files.model),
        TarEntry::file("Contents/" + std::string(ModelCatalog::visionMmprojFile), files.projector),
        TarEntry::file("Manifest.json", "{\"version\":\"1.0.0\"}"),
    };
}

std::string sha256Of(const std::string& bytes) { return platform::crypto::sha256Hex(bytes); }

ModelDownloadTest::ModelDownloadTest()
    : layout_(root_.path(), std::filesystem::path(QUENLITH_TOOL_FOLDER)), storage_(layout_) {
    transport_.certificateAuthorities = server_.authorityFile();
    // The hook is copied under the lock and called outside it, so a slow hook does not block the
    // wait and digest recorders, which take the same mutex. A hook that returns no reply lets the
    // request fall through to the archive.
    server_.handle(kPackPath, [this](const HttpRequest& request) {
        Misbehaviour misbehave;
        {
            std::lock_guard guard(mutex_);
            misbehave = misbehave_;
        }
        if (misbehave) {
            if (auto reply = misbehave(request)) {
                return *reply;
            }
        }
        // The path is looked up for each request, so publishing again changes what the same
        // address serves.
        return HttpReply::fromFile(served_, request);
    });
    // 2^40 bytes, far more than the pack needs, so free space plays no part unless a test sets
    // another figure.
    availableBytes_ = std::uint64_t{1} << 40;
    publish(packEntries());
}

// mutex_, misbehave_ and served_ are declared after server_ and so are destroyed before it.
// Stopping here ends the serving while the handler can still use them.
ModelDownloadTest::~ModelDownloadTest() { server_.stop(); }

// The entries and the expected files are separate arguments, so a test can publish a pack whose
// contents disagree with the digests it is described by.
void ModelDownloadTest::publish(const std::vector<TarEntry>& entries, const PackFiles& files) {
    const auto path = root_.path() / "served.tar";
    quenlith::testing::writeTar(path, entries, true);
    publishBytes(quenlith::testing::readText(path), files);
}

void ModelDownloadTest::publishBytes(const std::string& archive, const PackFiles& files) {
    served_ = root_.path() / "served.aar";
    writeFile(served_, archive);
    // archiveFile() and partialFile() in the header spell out this name, so the two must change
    // together.
    configuration_.archiveName = "QuenlithModel-1.0.0.aar";
    configuration_.defaultURL = server_.url(kPackPath);
    configuration_.archiveBytes = static_cast<std::int64_t>(archive.size());
    configuration_.archiveSHA256 = sha256Of(archive);
    configuration_.specs = {
        {std::string(ModelCatalog::visionModelFile), sha256Of(files.model), static_cast<std::int64_t>(files.model.size())},
        {std::string(ModelCatalog::visionMmprojFile), sha256Of(files.projector),
         static_cast<std::int64_t>(files.projector.size())},
    };
    // Small ranges, so a pack of a few hundred KiB takes several requests.
    configuration_.rangeBytes = 256 * 1024;
}

std::shared_ptr<ModelDownloadManager> ModelDownloadTest::makeManager() { return makeManager(configuration_); }

// The hooks capture the fixture by pointer, so a manager must not run a job after its test has
// ended.
std::shared_ptr<ModelDownloadManager> ModelDownloadTest::makeManager(ModelArchiveConfiguration configuration) {
    ModelDownloadManager::Dependencies deps;
    deps.layout = layout_;
    deps.configuration = std::move(configuration);
    deps.transport = transport_;
    deps.dispatcher = dispatcher_;
    deps.packDidBecomeReady = [this] {
        // Counted before the test's hook runs, so a test that sees the count rise knows the job
        // has reached a hook that may block.
        ++readyCalls_;
        if (onReady_) {
            onReady_();
        }
    };
    deps.availableBytes = [this](const std::string&) { return availableBytes_; };
    deps.wait = [this](std::chrono::milliseconds total, const std::function<bool()>& stop) {
        {
            std::lock_guard guard(mutex_);
            waits_.push_back(total);
        }
        // Returns at once; false tells the caller that a stop was requested during the back-off.
        return !stop();
    };
    deps.archiveDigested = [this](std::uint64_t hashed, std::uint64_t readBack) {
        std::lock_guard guard(mutex_);
        digests_.push_back({hashed, readBack});
    };
    deps.logSink = log_;
    deps.extractorPoll = std::chrono::milliseconds(5);
    deps.removalPoll = std::chrono::milliseconds(5);
    deps.removalPolls = removalPolls_;
    return std::make_shared<ModelDownloadManager>(std::move(deps));
}

void ModelDownloadTest::download(ModelDownloadManager& manager) {
    manager.startDownload();
    runJob();
}

std::string ModelDownloadTest::stateOf(ModelDownloadManager& manager) {
    return manager.statusDict().at("state").get<std::string>();
}

std::optional<std::string> ModelDownloadTest::errorOf(ModelDownloadManager& manager) {
    const auto status = manager.statusDict();
    if (!status.contains("error")) {
        return std::nullopt;
    }
    return status.at("error").get<std::string>();
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> ModelDownloadTest::requestedRanges() const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const auto& request : server_.requests()) {
        // A request without a range is entered as a pair of largest values, which keeps the list's
        // positions equal to the request numbers.
        ranges.push_back(request.range().value_or(std::pair<std::uint64_t, std::uint64_t>{~0ULL, ~0ULL}));
    }
    return ranges;
}

void ModelDownloadTest::prepare(const storage::QuenlithSafeStorage::Directory& directory) {
    // A failed assertion leaves just this helper. The test is marked as failed but its next
    // statement still runs, and the same holds for writeFile.
    ASSERT_TRUE(storage_.prepare(directory).has_value()) << directory.path;
}

std::filesystem::path ModelDownloadTest::modelFile() const { return modelsFolder() / ModelCatalog::visionModelFile; }

std::filesystem::path ModelDownloadTest::projectorFile() const {
    return modelsFolder() / ModelCatalog::visionMmprojFile;
}

void ModelDownloadTest::installFiles(const std::string& model, const std::string& projector) {
    // Comes first because writeFile opens a file but does not create its folder.
    prepare(storage_.modelsDirectory());
    writeFile(modelFile(), model);
    writeFile(projectorFile(), projector);
}

void ModelDownloadTest::writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

} // namespace quenlith::model::testing
