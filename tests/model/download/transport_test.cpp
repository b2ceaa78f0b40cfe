// How the download answers a server that misbehaves: retries with back-off, the reasons of the
// stalled message, and ranged answers of the wrong length.

#include <thread>

#include "model/download/model_download_fixture.hpp"
#include "support/text_file.hpp"

namespace quenlith::model::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using quenlith::testing::HttpReply;
using quenlith::testing::HttpRequest;
using quenlith::testing::readText;

TEST_F(ModelDownloadTest, ARangeIsTriedEightTimesWithBackOffThenStallsWithTheReason) {
    // Eight entries for eight attempts, so a wait is recorded after the last attempt too. They add
    // up to 75 seconds, which the fixture records without sleeping.
    const std::vector<std::chrono::milliseconds> backOff{1s, 2s, 4s, 8s, 15s, 15s, 15s, 15s};
    struct Case {
        const char* name;
        std::function<HttpReply(const HttpRequest&)> reply;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"whole file instead of the range",
         [this](const HttpRequest&) { return HttpReply::fromFile(served_, std::nullopt); },
         "HTTP 200; server did not honor Range"},
        {"empty 206", [](const HttpRequest&) { return HttpReply::text(206, ""); }, "invalid ranged response"},
        {"206 longer than the range",
         [this](const HttpRequest& request) {
             // Ranges include both ends. For 0 to 262143 the reply carries 0 to 262144, one byte
             // more than was asked for.
             const auto range = request.range().value();
             return HttpReply::fromFile(served_, std::pair{range.first, range.second + 1});
         },
         "invalid ranged response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server and its request list are shared by the cases, so each case counts from where
        // the previous one stopped.
        const std::size_t before = server_.requestCount();
        waits_.clear();
        misbehave_ = [&](const HttpRequest& request) { return std::optional<HttpReply>(c.reply(request)); };
        auto manager = makeManager();
        download(*manager);
        EXPECT_EQ(errorOf(*manager), "Model download stalled (" + c.reason + "). Retry to resume it.");
        EXPECT_EQ(waits_, backOff);
        EXPECT_EQ(server_.requestCount() - before, 8u);
        // The list also holds the requests of earlier cases. They start at 0 too, since a rejected
        // answer leaves an empty partial file for the next manager to resume from.
        for (const auto& range : requestedRanges()) {
            EXPECT_EQ(range.first, 0u) << "every attempt asks for the same range";
        }
        EXPECT_EQ(stdfs::file_size(partialFile()), 0u) << "nothing of a rejected answer is written";
        EXPECT_FALSE(manager->installed());
    }
}

TEST_F(ModelDownloadTest, AShortRangedAnswerIsKeptAndTheNextRangeFollowsIt) {
    std::atomic<int> answered{0};
    misbehave_ = [&](const HttpRequest& request) -> std::optional<HttpReply> {
        // The counter rises with each request, so the first one gets the short answer and later
        // ones are served normally.
        if (answered++ != 0) {
            return std::nullopt;
        }
        const auto range = request.range().value();
        // Both ends count, so first to first + 999 is 1,000 bytes.
        return HttpReply::fromFile(served_, std::pair{range.first, range.first + 999});
    };
    auto manager = makeManager();
    download(*manager);
    EXPECT_EQ(errorOf(*manager), std::nullopt);
    EXPECT_TRUE(manager->installed());
    const auto ranges = requestedRanges();
    ASSERT_GE(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], (std::pair<std::uint64_t, std::uint64_t>{0, 256 * 1024 - 1}));
    // The next range starts right after the 1,000 bytes kept and has the full length again, 1000
    // to 263143, instead of just filling up the first range.
    EXPECT_EQ(ranges[1], (std::pair<std::uint64_t, std::uint64_t>{1000, 1000 + 256 * 1024 - 1}));
    EXPECT_TRUE(waits_.empty()) << "a short answer is no failure";
}

TEST_F(ModelDownloadTest, WhatARejectedAttemptWroteIsCutOffAndTheRetryMakesUpTheArchive) {
    struct Case {
        const char* name;
        std::function<HttpReply(const HttpRequest&)> reply;
    };
    const std::vector<Case> cases{
        {"200 with other bytes of the range's length",
         [](const HttpRequest& request) {
             const auto range = request.range().value();
             // The length is exactly that of the range, 262,144 bytes for 0 to 262143, so the
             // status is what gives the answer away, not its size.
             return HttpReply::text(200, std::string(range.second - range.first + 1, 'x'));
         }},
        // Without a validator nothing tells that a continuation would be of the same representation.
        {"206 without an ETag cut off mid-body",
         [this](const HttpRequest& request) {
             auto reply = HttpReply::fromFile(served_, request);
             // With the ETag gone and the connection closed after 1,000 bytes, those bytes must be
             // dropped. The test for a dropped range below keeps the ETag, and there they are
             // kept.
             std::erase_if(reply.headers, [](const auto& header) { return header.first == "ETag"; });
             reply.closeAfter = 1000;
             return reply;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = server_.requestCount();
        waits_.clear();
        std::atomic<int> answered{0};
        misbehave_ = [&](const HttpRequest& request) -> std::optional<HttpReply> {
            return answered++ == 0 ? std::optional<HttpReply>(c.reply(request)) : std::nullopt;
        };
        auto manager = makeManager();
        download(*manager);
        EXPECT_EQ(errorOf(*manager), std::nullopt);
        EXPECT_TRUE(manager->installed());
        // One rejected attempt costs one wait, the first step of the back-off.
        EXPECT_EQ(waits_, std::vector<std::chrono::milliseconds>{1s});
        const auto ranges = requestedRanges();
        // Indexing from the count taken before the case skips the requests of earlier cases; the
        // assertion keeps both accesses below within the list.
        ASSERT_GE(ranges.size(), before + 2);
        EXPECT_EQ(ranges[before], ranges[before + 1]) << "the retry asks for the same range";
        // Removes this case's installation, so that installed() in the next case speaks for that
        // case's own download.
        stdfs::remove_all(modelsFolder());
    }
}

// A connection dropped in the middle of a range keeps what it delivered: the range goes on from its
// next byte, under the first answer's ETag (If-Range); at once after real progress, after the
// back-off when only a little came. An answer of another representation writes nothing and is
// retried as any rejected attempt.
TEST_F(ModelDownloadTest, ADroppedRangeKeepsWhatArrivedAndGoesOnFromItsNextByte) {
    const std::uint64_t last = 256 * 1024 - 1;
    // Taken from the manager, so the first drop delivers exactly the amount that counts as real
    // progress, the edge of the rule.
    const std::uint64_t progress = ModelDownloadManager::resumeProgressBytes;
    const std::string etag = HttpReply::entityTagOf(served_);
    std::atomic<int> answered{0};
    misbehave_ = [&](const HttpRequest& request) -> std::optional<HttpReply> {
        auto reply = HttpReply::fromFile(served_, request);
        // Request 0 delivers the progress amount and request 1 another 1,000 bytes. Request 2
        // sends a complete body under a different ETag, and request 3 onwards gets the normal
        // answer. The offsets asked for are therefore 0, progress, progress + 1000 and progress +
        // 1000 again.
        switch (answered++) {
        case 0:
            reply.closeAfter = progress;
            return reply;
        case 1:
            reply.closeAfter = 1000;
            return reply;
        case 2:
            for (auto& header : reply.headers) {
                if (header.first == "ETag") {
                    header.second = "\"another\"";
                }
            }
            return reply;
        default:
            return std::nullopt;
        }
    };
    auto manager = makeManager();
    download(*manager);
    EXPECT_EQ(errorOf(*manager), std::nullopt);
    EXPECT_TRUE(manager->installed());
    const auto ranges = requestedRanges();
    ASSERT_GE(ranges.size(), 4u);
    EXPECT_EQ(ranges[0], (std::pair<std::uint64_t, std::uint64_t>{0, last}));
    EXPECT_EQ(ranges[1], (std::pair<std::uint64_t, std::uint64_t>{progress, last}));
    EXPECT_EQ(ranges[2], (std::pair<std::uint64_t, std::uint64_t>{progress + 1000, last}));
    EXPECT_EQ(ranges[3], (std::pair<std::uint64_t, std::uint64_t>{progress + 1000, last}))
        << "another representation wrote nothing";
    const auto requests = server_.requests();
    // Nothing has been received yet, so there is no ETag to make the request conditional on.
    EXPECT_EQ(requests[0].header("if-range"), std::nullopt);
    EXPECT_EQ(requests[1].header("if-range"), etag);
    // Still the first answer's ETag: the one from the rejected answer must not replace it, or the
    // bytes kept so far would be joined to another representation.
    EXPECT_EQ(requests[3].header("if-range"), etag);
    // The drop after real progress adds no entry. The 1,000-byte piece waits 1 second and the
    // other representation 2 seconds, so the back-off goes on rising between these two.
    EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{1s, 2s}))
        << "the small piece and the other representation wait, the real progress does not";
}

// A job that stalled leaves its digest's state behind: the retried job, finding the partial file as
// it was left, hashes only what it did not cover. A partial file changed in between is hashed again,
// what it held read back from the file; what the job writes itself is hashed as written, never read.
TEST_F(ModelDownloadTest, ARetriedJobGoesOnWithTheDigestOfAnUnchangedPartialFile) {
    // Answers requests that start at byte 0 normally and refuses later offsets, so the job stalls
    // with exactly one range on disk. A request without a range is treated as starting at 0.
    const auto stallAfterFirstRange = [&](const HttpRequest& request) -> std::optional<HttpReply> {
        if (request.range().value_or(std::pair<std::uint64_t, std::uint64_t>{0, 0}).first == 0) {
            return std::nullopt;
        }
        // Slow enough for the digest to reach the end of the first range meanwhile.
        std::this_thread::sleep_for(50ms);
        return HttpReply::text(500, "busy");
    };
    for (const bool touched : {false, true}) {
        SCOPED_TRACE(touched ? "the partial file changed in between" : "unchanged");
        // Both folders go, so the second pass starts from byte 0 again and finds neither a partial
        // file nor an installed model.
        stdfs::remove_all(downloadFolder());
        stdfs::remove_all(modelsFolder());
        misbehave_ = stallAfterFirstRange;
        auto manager = makeManager();
        download(*manager);
        ASSERT_EQ(errorOf(*manager), "Model download stalled (HTTP 500; server did not honor Range). Retry to resume it.");
        ASSERT_EQ(stdfs::file_size(partialFile()), 256u * 1024);
        if (touched) {
            // Writes the same bytes back. The archive's digest still matches, so the download
            // succeeds, yet the rewritten file must not pass for the one the saved state belongs
            // to.
            const auto bytes = readText(partialFile());
            writeFile(partialFile(), bytes);
        }
        misbehave_ = nullptr;
        digests_.clear();
        // The same manager is used again on purpose: the digest state of the stalled job is what
        // this test is about, and a new manager would start without this job's history.
        download(*manager);
        EXPECT_EQ(errorOf(*manager), std::nullopt);
        EXPECT_TRUE(manager->installed());
        ASSERT_EQ(digests_.size(), 1u);
        const auto archive = static_cast<std::uint64_t>(configuration_.archiveBytes);
        const std::uint64_t left = 256 * 1024;
        // For an archive of 300,000 bytes, the unchanged file gives 37,856 hashed and 0 read back,
        // since the first 262,144 were covered before the stall. The rewritten file gives 300,000
        // hashed, of which 262,144 were read back.
        EXPECT_EQ(digests_[0], touched ? (DigestCounts{archive, left}) : (DigestCounts{archive - left, 0}));
    }
}

TEST_F(ModelDownloadTest, TransportFailuresStallWithTheTransportsReason) {
    // Serves no request here; it supplies an authority file that does not belong to the server the
    // client talks to.
    quenlith::testing::HttpsTestServer stranger;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string reasonPart;
    };
    const std::vector<Case> cases{
        {"certificate from an authority the client does not trust",
         [&] { transport_.certificateAuthorities = stranger.authorityFile(); }, "certificate"},
        {"nothing arrives within the idle limit",
         [&] {
             // The reply stops after 10 bytes, so the connection stays open but silent and the
             // idle limit is what ends it.
             transport_.limits.idle = 150ms;
             misbehave_ = [this](const HttpRequest& request) {
                 auto reply = HttpReply::fromFile(served_, request);
                 reply.stallAfter = 10;
                 return std::optional<HttpReply>(reply);
             };
         },
         "The request timed out."},
        {"the request outlasts its limit",
         [&] {
             // A piece every 20 ms keeps data arriving, so the connection is not idle. At 16 bytes
             // a piece a 256 KiB range would take over five minutes, far past the 200 ms allowed
             // for the request.
             transport_.limits.request = 200ms;
             misbehave_ = [this](const HttpRequest& request) {
                 auto reply = HttpReply::fromFile(served_, request);
                 reply.pieceBytes = 16;
                 reply.pieceDelay = 20ms;
                 return std::optional<HttpReply>(reply);
             };
         },
         "timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the limits and authority set by the previous case. The reset also clears the right
        // authority, which is why it is set again before the case makes its own change.
        transport_ = {};
        transport_.certificateAuthorities = server_.authorityFile();
        misbehave_ = nullptr;
        // Has to run before makeManager, which takes the transport settings over.
        c.arrange();
        auto manager = makeManager();
        download(*manager);
        // A missing error becomes an empty string, so the checks below fail with a readable
        // message instead of throwing.
        const auto error = errorOf(*manager).value_or("");
        EXPECT_TRUE(error.starts_with("Model download stalled (")) << error;
        EXPECT_NE(error.find(c.reasonPart), std::string::npos) << error;
        EXPECT_FALSE(manager->installed());
    }
}

TEST_F(ModelDownloadTest, AnAddressTheTransportWouldNotFetchFailsBeforeAnyRequest) {
    for (const std::string url : {"http://127.0.0.1/background-assets/QuenlithModel", "not a url", ""}) {
        SCOPED_TRACE(url);
        // The address is changed in a copy, so the published configuration stays as it was for the
        // next round.
        auto configuration = configuration_;
        configuration.defaultURL = url;
        auto manager = makeManager(configuration);
        download(*manager);
        EXPECT_EQ(errorOf(*manager), "The model download address is invalid.");
    }
    // Checked once after the loop: the count covers the whole test, so none of the addresses led
    // to a request.
    EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(ModelDownloadTest, ADownloadWhoseDigestDiffersIsDeletedWithTheIntegrityMessage) {
    auto configuration = configuration_;
    configuration.archiveSHA256 = std::string(64, '0'); // what the unpublished production pack carries
    auto manager = makeManager(configuration);
    download(*manager);
    EXPECT_EQ(errorOf(*manager), "The model download failed its integrity check. Retry the download.");
    // Neither file may stay, or a retry would resume from bytes that already failed the check.
    EXPECT_FALSE(stdfs::exists(partialFile()));
    EXPECT_FALSE(stdfs::exists(archiveFile()));
    EXPECT_FALSE(manager->installed());
    EXPECT_EQ(readyCalls_.load(), 0);

    // The digest covers what an earlier run left in the partial file, read from the disk, not only
    // the bytes fetched now.
    std::string partial = readText(served_).substr(0, 5000);
    // XOR with a nonzero value is certain to change the byte. The other 4,999 bytes and everything
    // fetched afterwards are correct, so the digest can differ only if the bytes on disk are
    // hashed too.
    partial[10] ^= 0x5a;
    // Relies on the download folder left by the first half of the test, as writeFile does not
    // create folders.
    writeFile(partialFile(), partial);
    const std::size_t before = server_.requestCount();
    // A new manager has no digest state from an earlier job, as after a restart of the program.
    auto resumed = makeManager();
    download(*resumed);
    EXPECT_EQ(errorOf(*resumed), "The model download failed its integrity check. Retry the download.");
    ASSERT_GT(requestedRanges().size(), before);
    // The download resumed behind the damaged bytes instead of fetching them again, so the failure
    // comes from what was on disk.
    EXPECT_EQ(requestedRanges()[before].first, 5000u);
    EXPECT_FALSE(stdfs::exists(partialFile()));
    EXPECT_FALSE(resumed->installed());
}

} // namespace
} // namespace quenlith::model::testing
