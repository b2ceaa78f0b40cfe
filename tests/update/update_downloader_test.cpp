/*
 * Checks how channel names become manifest addresses, and how the downloader fetches manifests and
 * packages from a test server into the update cache. The downloader tests share one pattern:
 * publish a document or build, install a tamper hook if the reply should misbehave, make a
 * blocking fetch, then compare the result with the server's request counts and the files left in
 * the cache. A refused fetch shows up as an empty optional, so the counts tell how far it got. A
 * hook has to be in place before the fetch it should affect.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "support/text_file.hpp"
#include "update/update_channel.hpp"
#include "update/update_server_fixture.hpp"

namespace quenlith::testing::update {
namespace {

using Kind = UpdateTestServer::Kind;

TEST(UpdateChannelTest, RawValuesAndManifestAddresses) {
    struct Case {
        std::string_view raw;
        std::optional<qu::QuenlithUpdateChannel> channel;
    };
    // Matching is exact: a capital letter, a trailing space or an empty name gives no channel.
    for (const Case& c : {Case{"stable", qu::QuenlithUpdateChannel::stable}, Case{"beta", qu::QuenlithUpdateChannel::beta},
                          Case{"Stable", std::nullopt}, Case{"BETA", std::nullopt}, Case{"", std::nullopt},
                          Case{"stable ", std::nullopt}}) {
        EXPECT_EQ(qu::updateChannel(c.raw), c.channel) << c.raw;
    }
    EXPECT_EQ(qu::effectiveUpdateChannel(), qu::QuenlithUpdateChannel::stable);
    EXPECT_EQ(qu::UpdateConfig::manifestURL("https://u.test/update/serve.php", qu::QuenlithUpdateChannel::beta),
              "https://u.test/update/serve.php?channel=beta&metadata=2");
    // A query already on the address is replaced, not extended: "?x=1" is gone from the result.
    EXPECT_EQ(qu::UpdateConfig::manifestURL("https://u.test/update/serve.php?x=1", qu::QuenlithUpdateChannel::stable),
              "https://u.test/update/serve.php?channel=stable&metadata=2");
    EXPECT_EQ(qu::UpdateConfig::manifestURL(qu::QuenlithUpdateChannel::stable),
              storage::QuenlithUpdatePolicy::updateEndpoint() + "/update/serve.php?channel=stable&metadata=2");
}

class UpdateDownloaderTest : public UpdateServerTest {
protected:
    // Built over the fixture's own layout, so cache() looks in the folder this downloader writes
    // to. The configuration is taken by value, so a test can change its copy and build another
    // downloader from it.
    std::unique_ptr<qu::UpdateDownloader> downloader(qu::UpdateDownloaderConfiguration configuration) {
        return std::make_unique<qu::UpdateDownloader>(layout_, std::move(configuration));
    }
    std::filesystem::path cache() const {
        return storage::QuenlithSafeStorage(layout_).updateCacheDirectory().path;
    }
    // Every file under the update cache.
    std::vector<std::string> cachedFiles() const {
        std::vector<std::string> files;
        // Iterating over a missing folder would throw, so a cache that was never created counts as
        // empty.
        if (std::filesystem::exists(cache())) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(cache())) {
                // Folders are skipped: an empty build folder left behind does not count as a
                // cached file.
                if (!entry.is_directory()) {
                    files.push_back(std::filesystem::relative(entry.path(), cache()).string());
                }
            }
        }
        return files;
    }
};

TEST_F(UpdateDownloaderTest, ManifestByChannelAndSize) {
    auto transport = downloader(downloaderConfiguration());
    // 65536 bytes is the largest manifest accepted, and one byte more is refused. The bodies are
    // plain filler, so fetchManifest returns a document without checking its signature.
    server_.publishManifest("beta", std::string(65536, 'b'));
    server_.publishManifest("stable", std::string(65537, 's'));
    struct Case {
        std::string channel;
        std::optional<std::size_t> bytes;
        std::size_t requests; // manifest requests the call makes
    };
    for (const Case& c : {Case{"beta", 65536, 1}, Case{"stable", std::nullopt, 1}, Case{"Stable", std::nullopt, 0},
                          Case{"", std::nullopt, 0}, Case{"nightly", std::nullopt, 0}}) {
        // The server's count runs on across the cases, so each case compares the difference. An
        // oversized manifest still costs one request, an unknown channel name none.
        const auto before = server_.requests(Kind::manifest);
        const auto document = transport->fetchManifest(c.channel);
        EXPECT_EQ(document ? std::optional<std::size_t>(document->size()) : std::nullopt, c.bytes) << c.channel;
        EXPECT_EQ(server_.requests(Kind::manifest) - before, c.requests) << c.channel;
    }
    EXPECT_EQ(server_.requests(Kind::other), 0u);
    const auto requests = https_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().target, "/update/serve.php?channel=beta&metadata=2");
}

TEST_F(UpdateDownloaderTest, PackageAndManifestLandInTheBuildFolderAsPrivateSingleLinkFiles) {
    const std::string document = publish(101);
    auto transport = downloader(downloaderConfiguration());
    const auto path = transport->fetchPackage("stable");
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, (cache() / "101" / "Quenlith.pkg").string());
    EXPECT_EQ(cachedFiles().size(), 2u) << "no temporary stays behind";
    for (const auto& [name, bytes] : {std::pair{std::string("Quenlith.pkg"), packageBytes(101)},
                                      std::pair{std::string("manifest.json"), document}}) {
        const auto file = cache() / "101" / name;
        // lstat does not follow a symbolic link, so a link in place of the file would fail the
        // regular-file check.
        struct stat status {};
        ASSERT_EQ(::lstat(file.c_str(), &status), 0) << name;
        EXPECT_TRUE(S_ISREG(status.st_mode)) << name;
        EXPECT_EQ(status.st_uid, ::geteuid()) << name;
        // The mask keeps the set-user-ID, set-group-ID and sticky bits too, so the mode must be
        // exactly 0600.
        EXPECT_EQ(status.st_mode & 07777, 0600u) << name;
        EXPECT_EQ(status.st_nlink, 1u) << name;
        EXPECT_EQ(readText(file), bytes) << name;
    }
    const auto requests = https_.requests();
    // fetchPackage asks for the manifest first, then for the package of the build that manifest
    // names.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/update/serve.php?channel=stable&asset=installer&build=101");
}

TEST_F(UpdateDownloaderTest, RefusesWhatCannotBeTrustedOrIsTooLarge) {
    auto transport = downloader(downloaderConfiguration());
    // An unsigned manifest: no package request at all.
    server_.publishManifest("stable", R"({"payload":"e30","signature":"AAAA"})");
    EXPECT_FALSE(transport->fetchPackage("stable").has_value());
    EXPECT_EQ(server_.requests(Kind::package), 0u);
    EXPECT_FALSE(transport->fetchPackage("Stable").has_value());

    // A package whose answer declares more than 4 GiB is refused before its body is read.
    publish(101);
    server_.setTamper([](Kind kind, const HttpRequest&, HttpReply& reply) {
        if (kind == Kind::package) {
            reply.file.reset();
            reply.body = std::string(1024, 'x');
            // 4 GiB is 4294967296 bytes, so this is one byte over. The body holds only 1024 bytes,
            // so only the declared length reveals the excess.
            reply.headers.emplace_back("Content-Length", "4294967297");
            reply.stallAfter = 0;
        }
    });
    EXPECT_FALSE(transport->fetchPackage("stable").has_value());
    // The refusals above made no package request, so this one belongs to the oversized answer.
    EXPECT_EQ(server_.requests(Kind::package), 1u);
    // The streamed front() is evaluated only when the check fails, which means the list is not
    // empty.
    EXPECT_TRUE(cachedFiles().empty()) << cachedFiles().front();

    // A cut answer leaves nothing either.
    server_.setTamper([](Kind kind, const HttpRequest&, HttpReply& reply) {
        if (kind == Kind::package) {
            reply.closeAfter = 100;
        }
    });
    EXPECT_FALSE(transport->fetchPackage("stable").has_value());
    // The manifest arrived whole, yet it is not kept without its package.
    EXPECT_TRUE(cachedFiles().empty());
}

TEST_F(UpdateDownloaderTest, StalledServerAnswersNothingAfterTheWaitAndItsLateReplyIsDropped) {
    publish(101);
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    // The hook holds references to this test's locals, so it must be released before they go out
    // of scope.
    server_.setTamper([&](Kind kind, const HttpRequest&, HttpReply& reply) {
        if (kind == Kind::package) {
            // Held until the test lets it go, then sent whole: the late reply.
            std::unique_lock lock(mutex);
            released.wait(lock, [&] { return release; });
        }
        (void)reply;
    });
    auto configuration = downloaderConfiguration();
    // Short enough that the fetch gives up while the hook still holds the reply.
    configuration.packageWait = std::chrono::milliseconds(300);
    auto transport = downloader(configuration);
    EXPECT_FALSE(transport->fetchPackage("stable").has_value());
    {
        // Set under the mutex so that the waiting hook cannot miss the change between testing the
        // flag and going to sleep.
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    transport.reset(); // waits for the transfer's thread
    EXPECT_TRUE(cachedFiles().empty()) << cachedFiles().front();

    // A manifest that stalls after its first bytes.
    server_.setTamper([](Kind kind, const HttpRequest&, HttpReply& reply) {
        if (kind == Kind::manifest) {
            reply.stallAfter = 10;
        }
    });
    configuration.manifestWait = std::chrono::milliseconds(300);
    transport = downloader(configuration);
    EXPECT_FALSE(transport->fetchManifest("stable").has_value());
}

} // namespace
} // namespace quenlith::testing::update
