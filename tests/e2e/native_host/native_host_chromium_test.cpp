// Debian's Chromium, headless, as the test user: a test extension connects to the native host (its
// test build, which admits that extension) and says hello; the stand-in agent receives the hello with
// the Chromium family and answers it. One page, one round trip, within kBrowserLimit.
#include <gtest/gtest.h>

#include "native_host_e2e_fixture.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/crypto/sha256.hpp"

namespace quenlith::native_host::testing {
namespace {

// Start-up of a headless browser on a loaded two-core machine, with room to spare.
constexpr std::chrono::milliseconds kBrowserLimit = 90s;
const stdfs::path kChromium = "/usr/lib/chromium";

// The origin Chromium gives an extension whose manifest carries `key`.
std::string originOfKey(const std::string& key) {
    const auto der = platform::crypto::base64Decode(key);
    if (!der) {
        return {};
    }
    std::string id;
    for (const char digit : platform::crypto::sha256Hex(*der).substr(0, 32)) {
        id += static_cast<char>('a' + (digit <= '9' ? digit - '0' : digit - 'a' + 10));
    }
    return "chrome-extension://" + id + "/";
}

class NativeHostChromium : public NativeHostSystem {
protected:
    stdfs::path chromium = layout.resolve("/usr/lib/chromium/chromium");

    void SetUp() override {
        if (!stdfs::exists(kChromium / "chromium")) {
            GTEST_SKIP() << "Debian's chromium is not installed (scripts/bootstrap.sh installs it)";
        }
        NativeHostSystem::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        installProgram(NATIVE_HOST_TEST_BUILD, host);
        quenlith::testing::installAsProductProgram(host, layout);
        installChromium();
    }

    // Chromium at its vendor path under the root: its program itself (a hard link where the file
    // system allows, a copy elsewhere) and links to the files it loads beside it.
    void installChromium() {
        stdfs::create_directories(chromium.parent_path());
        for (const auto& entry : stdfs::directory_iterator(kChromium)) {
            const auto target = chromium.parent_path() / entry.path().filename();
            if (entry.path().filename() != "chromium") {
                stdfs::create_symlink(entry.path(), target);
            } else if (::link(entry.path().c_str(), target.c_str()) != 0) {
                stdfs::copy_file(entry.path(), target);
            }
        }
    }

    // `path` and everything in it made the test user's.
    void giveToUser(const stdfs::path& path) const {
        for (const auto& entry : stdfs::recursive_directory_iterator(path)) {
            (void)::chown(entry.path().c_str(), testUser, account->gid());
        }
        (void)::chown(path.c_str(), testUser, account->gid());
    }
};

TEST_F(NativeHostChromium, ExtensionHelloReachesTheAgentThroughTheHost) {
    const auto extension = home / "extension";
    stdfs::copy(NATIVE_HOST_TEST_EXTENSION, extension, stdfs::copy_options::recursive);
    giveToUser(extension);
    std::ifstream manifestFile(extension / "manifest.json");
    const auto manifest = browser::parseJSON(std::string(std::istreambuf_iterator<char>(manifestFile), {}));
    ASSERT_TRUE(manifest);
    ASSERT_EQ(originOfKey((*manifest)["key"].get<std::string>()), NATIVE_HOST_TEST_ORIGIN)
        << "the host's test build admits another extension than the one loaded";

    const auto profile = home / "profile";
    stdfs::create_directories(profile / "NativeMessagingHosts");
    std::ofstream(profile / "NativeMessagingHosts/com.quenlith.browser.json")
        << R"({"name":"com.quenlith.browser","description":"Quenlith","path":")" << host.string()
        << R"(","type":"stdio","allowed_origins":[")" << NATIVE_HOST_TEST_ORIGIN << R"("]})";
    giveToUser(profile);

    Agent agent(agentProgram, environment(), testUser);
    ASSERT_TRUE(agent.ready());
    // The sandbox needs namespaces a test machine's container may not grant; the host's checks do not
    // depend on it.
    Process browser(chromium,
                    {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                     "--disable-dev-shm-usage", "--user-data-dir=" + profile.string(),
                     "--load-extension=" + extension.string(), "--disable-extensions-except=" + extension.string(),
                     "about:blank"},
                    environment({"HOME=" + home.string()}), testUser, -1, -1, true);
    const auto request = agent.nextRequest(kBrowserLimit);
    browser.kill();
    ASSERT_TRUE(request) << "no hello reached the agent within the limit";
    EXPECT_EQ((*request)["family"], "chromium");
    EXPECT_EQ((*request)["browser"], "chromium");
    EXPECT_EQ((*request)["request"]["op"], "hello");
    EXPECT_EQ((*request)["request"]["profile"], "profile-1");
}

} // namespace
} // namespace quenlith::native_host::testing
