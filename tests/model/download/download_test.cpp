// The download: a fresh installation, resuming, reusing a finished archive, the ranges asked for, the
// status and the free-space rule.

#include <fcntl.h>
#include <unistd.h>

#include "model/download/model_download_fixture.hpp"
#include "model/llama/llm_functions.hpp"
#include "model/wrapper/llama_engine.hpp"
#include "platform/clock/clock.hpp"
#include "platform/crypto/random.hpp"
#include "support/text_file.hpp"

namespace quenlith::model::testing {
namespace {

namespace stdfs = std::filesystem;
using quenlith::testing::HttpReply;
using quenlith::testing::HttpRequest;
using quenlith::testing::readText;

// Collects the bytes in chunks of at most 1 MiB. The last chunk is cut to what is still missing,
// so the result has exactly the requested size: 2.5 MiB would take two full chunks and one of half
// a MiB.
std::string randomBytes(std::size_t size) {
    std::string bytes;
    while (bytes.size() < size) {
        bytes += platform::crypto::randomBytes(std::min<std::size_t>(size - bytes.size(), 1 << 20));
    }
    return bytes;
}

// Follows one pack from the server to a working engine. Manager and engine share the models
// directory, and the engine is asked to generate before and after the download, so the second
// answer depends on the files installed in between.
TEST_F(ModelDownloadTest, FreshDownloadInstallsBothFilesWhichTheEngineThenLoads) {
    auto manager = makeManager();
    LlamaEngine::Dependencies engineDeps;
    engineDeps.llm = llama::llmRuntimeFunctions();
    engineDeps.modelsDirectory = manager->modelsDirectory();
    // The engine sees this one variable as "1" and others as unset, which keeps the settings of
    // the machine running the test out of the result.
    engineDeps.environment = [](const char* name) -> std::optional<std::string> {
        return std::string_view(name) == "QUENLITH_LLM_THREADS" ? std::optional<std::string>("1") : std::nullopt;
    };
    engineDeps.logSink = log_;
    engineDeps.dispatcher = dispatcher_;
    engineDeps.clock = platform::clock::systemClock();
    auto engine = std::make_shared<LlamaEngine>(std::move(engineDeps));
    // Passes the manager's ready signal on to the engine, which has by then already been asked
    // once without a pack. The hook must be in place before the download runs, because the signal
    // comes during it.
    onReady_ = [&] { engine->modelPackDidBecomeReady(); };

    EXPECT_FALSE(engine->generate("Answer briefly.", "Hello", std::nullopt, 2)) << "no pack yet";
    download(*manager);

    EXPECT_EQ(errorOf(*manager), std::nullopt);
    EXPECT_EQ(stateOf(*manager), "ready");
    EXPECT_TRUE(manager->installed());
    EXPECT_EQ(readText(modelFile()), fixturePack().model);
    EXPECT_EQ(readText(projectorFile()), fixturePack().projector);
    EXPECT_EQ(stdfs::status(modelFile()).permissions(), stdfs::perms::owner_read | stdfs::perms::owner_write);
    EXPECT_FALSE(stdfs::exists(downloadFolder())) << "the finished download and its folder are gone";
    // Installation goes through a staging folder beside the final one. None may remain after
    // success, since leftovers are inspected before a later download.
    for (const auto& entry : stdfs::directory_iterator(dataFolder())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".model-install-")) << entry.path();
    }
    // One signal for the pack, not one for each of its two files.
    EXPECT_EQ(readyCalls_.load(), 1);

    // Ranges of the configured size with inclusive ends, the last one ending at the archive's end.
    const auto total = static_cast<std::uint64_t>(configuration_.archiveBytes);
    const auto ranges = requestedRanges();
    // Division rounded up, so a short last range counts as one: 614,400 bytes in ranges of 262,144
    // make three. The assertion also stops the loop below from running on a wrong count.
    ASSERT_EQ(ranges.size(), (total + 256 * 1024 - 1) / (256 * 1024));
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        EXPECT_EQ(ranges[i].first, i * 256 * 1024);
        // Ends are inclusive, hence the minus one. With 614,400 bytes the first range is 0 to
        // 262,143, and the minimum cuts the third to end at 614,399.
        EXPECT_EQ(ranges[i].second, std::min<std::uint64_t>((i + 1) * 256 * 1024, total) - 1);
    }
    EXPECT_TRUE(engine->generate("Answer briefly.", "Hello", std::nullopt, 2))
        << "the engine loads the installed pack";
    const auto messages = log_->messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "[ModelDownload] model files installed at " + manager->modelsDirectory() + "."),
              messages.end());
}

// A partial file of n bytes holds offsets 0 to n - 1, so the next request starts at n. One byte
// more than the archive cannot be a beginning of it, so that download starts over at zero.
TEST_F(ModelDownloadTest, APartialDownloadResumesAtItsSizeAndAnOversizedOneRestartsAtZero) {
    const std::string archive = readText(served_);
    struct Case {
        const char* name;
        std::string partial;
        std::uint64_t firstRequest;
    };
    const std::vector<Case> cases{
        {"resumes", archive.substr(0, archive.size() / 2 + 1), archive.size() / 2 + 1},
        {"longer than the archive", archive + "x", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases use the same server, whose record keeps growing. The count taken here is the
        // index of this case's first request.
        const std::size_t before = server_.requestCount();
        prepare(storage_.modelDownloadDirectory());
        writeFile(partialFile(), c.partial);
        auto manager = makeManager();
        download(*manager);
        EXPECT_EQ(errorOf(*manager), std::nullopt);
        EXPECT_TRUE(manager->installed());
        const auto ranges = requestedRanges();
        ASSERT_GT(ranges.size(), before);
        EXPECT_EQ(ranges[before].first, c.firstRequest);
        // Removes the installed pack, since the next case would otherwise find it ready and
        // request nothing.
        stdfs::remove_all(modelsFolder());
    }
}

// A finished archive is trusted by its digest rather than its presence or size. The first half
// shows a match that saves the transfer, the second a mismatch that brings it back.
TEST_F(ModelDownloadTest, AFinishedArchiveIsReusedWhenItsDigestMatchesAndFetchedAgainWhenNot) {
    const std::string archive = readText(served_);
    prepare(storage_.modelDownloadDirectory());
    writeFile(archiveFile(), archive);
    auto manager = makeManager();
    download(*manager);
    EXPECT_TRUE(manager->installed());
    EXPECT_EQ(server_.requestCount(), 0u) << "a verified archive needs no request";

    // Same size, wrong bytes: deleted and fetched again, resuming the partial file that is there.
    stdfs::remove_all(modelsFolder());
    std::string corrupt = archive;
    // Changes bits of one middle byte and leaves the length alone, so a size check could not tell
    // this file from the good one.
    corrupt[corrupt.size() / 2] ^= 0x5a;
    prepare(storage_.modelDownloadDirectory());
    writeFile(archiveFile(), corrupt);
    // The partial file holds offsets 0 to 999 of the good archive, so the fetch that replaces the
    // corrupt file should begin at 1000.
    writeFile(partialFile(), archive.substr(0, 1000));
    auto second = makeManager();
    download(*second);
    EXPECT_EQ(errorOf(*second), std::nullopt);
    EXPECT_TRUE(second->installed());
    ASSERT_FALSE(requestedRanges().empty());
    EXPECT_EQ(requestedRanges().front().first, 1000u);
}

// 40 MiB is 41,943,040 bytes, which gives two full ranges of 16,777,216 bytes and a last one of 8
// MiB ending at 41,943,039.
TEST_F(ModelDownloadTest, A40MiBArchiveTakesThreeRequestsWithExactInclusiveRanges) {
    publishBytes(randomBytes(40 * 1024 * 1024));
    // Copied after publishing, because the configuration has to describe the bytes now served for
    // their digest to pass.
    auto configuration = configuration_;
    configuration.rangeBytes = 16 * 1024 * 1024;
    auto manager = makeManager(configuration);
    download(*manager);
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected{
        {0, 16'777'215}, {16'777'216, 33'554'431}, {33'554'432, 41'943'039}};
    EXPECT_EQ(requestedRanges(), expected);
    // Random bytes pass the archive's digest but are no archive.
    EXPECT_EQ(errorOf(*manager), "The downloaded model archive could not be opened. Retry the download.");
    EXPECT_TRUE(stdfs::exists(archiveFile())) << "the verified archive is kept for a retry";
}

TEST_F(ModelDownloadTest, TheLastRangeOfTheProductionArchiveEndsAtItsLastByte) {
    // A sparse partial file one short range before the end; the server refuses, so the range is only
    // asked for.
    auto configuration = ModelArchiveConfiguration::production();
    // The sizes stay those of production while the requests go to the local test server.
    configuration.defaultURL = server_.url(kPackPath);
    prepare(storage_.modelDownloadDirectory());
    {
        const int fd = ::open(partialFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // Extends the file to its length without writing data, so gigabytes need not be stored.
        // The length is 186 blocks of 16 MiB, which leaves 15,495,798 bytes to ask for.
        ASSERT_EQ(::ftruncate(fd, 3'120'562'176), 0);
        ::close(fd);
    }
    misbehave_ = [](const HttpRequest&) { return std::optional<HttpReply>(HttpReply::text(503, "busy")); };
    auto manager = makeManager(configuration);
    download(*manager);
    ASSERT_FALSE(requestedRanges().empty());
    // The inclusive end is one less than the archive's size of 3,136,057,974 bytes.
    EXPECT_EQ(requestedRanges().front(), (std::pair<std::uint64_t, std::uint64_t>{3'120'562'176, 3'136'057'973}));
    EXPECT_EQ(errorOf(*manager), "Model download stalled (HTTP 503; server did not honor Range). Retry to resume it.");
    EXPECT_EQ(stdfs::file_size(partialFile()), 3'120'562'176u) << "a stalled download keeps its partial file";
}

// The same manager is asked in three situations: with nothing installed, after a failed download,
// and after the files have appeared on disk.
TEST_F(ModelDownloadTest, StatusOfAnInstalledPackReadsReadyWithTheWholeArchiveAndNoError) {
    auto manager = makeManager();
    auto fresh = manager->statusDict();
    EXPECT_EQ(fresh.at("state"), "idle");
    EXPECT_EQ(fresh.at("installed"), false);
    EXPECT_EQ(fresh.at("bytes_done"), 0);
    EXPECT_EQ(fresh.at("bytes_total"), configuration_.archiveBytes);
    EXPECT_EQ(fresh.at("progress"), 0.0);
    EXPECT_FALSE(fresh.contains("error"));

    // A failure shows until the pack is there; once installed the status never shows it.
    misbehave_ = [](const HttpRequest&) { return std::optional<HttpReply>(HttpReply::text(500, "")); };
    download(*manager);
    EXPECT_EQ(stateOf(*manager), "error");
    ASSERT_TRUE(errorOf(*manager));
    // Puts the files in place without a download, so the manager gets no success of its own to
    // record. The status must follow what is on disk and let that outweigh the remembered failure.
    installFiles(fixturePack().model, fixturePack().projector);
    const auto status = manager->statusDict();
    EXPECT_EQ(status.at("state"), "ready");
    EXPECT_EQ(status.at("installed"), true);
    EXPECT_EQ(status.at("bytes_done"), configuration_.archiveBytes);
    EXPECT_EQ(status.at("progress"), 1.0);
    EXPECT_FALSE(status.contains("error"));
}

TEST_F(ModelDownloadTest, FreeSpaceCountsWhatIsStillToFetchAndInstall) {
    // No configuration is set here, so the figure checked below belongs to the manager's default
    // one.
    ModelDownloadManager::Dependencies deps;
    deps.layout = layout_;
    deps.dispatcher = dispatcher_;
    deps.logSink = log_;
    auto production = std::make_shared<ModelDownloadManager>(std::move(deps));
    EXPECT_EQ(production->requiredFreeBytes(), 7'006'390'806);

    auto manager = makeManager();
    const std::int64_t fresh = manager->requiredFreeBytes();
    // The archive and both unpacked files exist side by side during installation, so their sizes
    // add up, plus a margin of 536,870,912 bytes, which is 512 MiB. With nothing fetched yet, the
    // archive counts in full.
    EXPECT_EQ(fresh, configuration_.archiveBytes + configuration_.specs[0].bytes + configuration_.specs[1].bytes +
                         536'870'912);
    // One byte short is refused before any request is made, while exactly the required amount
    // passes further down. The comparison is therefore inclusive.
    availableBytes_ = static_cast<std::uint64_t>(fresh - 1);
    download(*manager);
    EXPECT_EQ(errorOf(*manager), "Not enough free disk space \u2014 the focus engine needs about 7 GB while it installs.");
    EXPECT_EQ(server_.requestCount(), 0u);

    availableBytes_ = static_cast<std::uint64_t>(fresh);
    download(*manager);
    EXPECT_TRUE(manager->installed());

    availableBytes_.reset(); // an unreadable figure passes
    // Without this the pack would still be installed and the last download would have nothing to
    // check.
    stdfs::remove_all(modelsFolder());
    download(*manager);
    EXPECT_TRUE(manager->installed());
}

} // namespace
} // namespace quenlith::model::testing
