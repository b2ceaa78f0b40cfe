// The signed native host, started by a stand-in browser at Chrome's vendor path, relaying to the real
// runtime agent, which the supervised daemon starts as the test user when the application prepares it.
#include <gtest/gtest.h>

#include "support/product_group.hpp"
#include "e2e/e2e_fixture.hpp"
#include "native_host_e2e_fixture.hpp"
#include "support/model_fixtures/model_fixtures.hpp"

namespace quenlith::native_host::testing {
namespace {

namespace guardian = quenlith::testing::guardian;
using platform::json::Value;

const std::string kStatus = R"({"name":"quenlith_status"})";
const std::string kHello =
    R"({"v":4,"op":"hello","profile":"profile-1","extension_version":"1.38.0","connection_role":"data",)"
    R"("capabilities":{"native_messaging":true,"tab_events":true,"content_script":true,"private_access":"granted","site_access":"unknown"}})";

class NativeHostWithAgent : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the Guardian daemon runs as root; these tests need root";
        }
        system_ = std::make_unique<guardian::GuardianSystem>(
            guardian::GuardianPrograms::withRealAgent({}, quenlith::testing::modelFixtureDirectory()));
        for (const auto& [from, to] :
             {std::pair{stdfs::path(NATIVE_HOST_TEST_BROWSER), system_->layout().resolve("/opt/google/chrome/chrome")},
              std::pair{stdfs::path(NATIVE_HOST_PROGRAM),
                        system_->layout().resolve(browser::BrowserProductCode::nativeHostExecutable)}}) {
            for (auto p = to.parent_path(); p != system_->root(); p = p.parent_path()) {
                stdfs::create_directories(p);
                stdfs::permissions(p, stdfs::perms(0755));
            }
            stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing);
            // The host as the product installs it; the stand-in browser readable.
            stdfs::permissions(to, stdfs::perms(0755));
            if (from == stdfs::path(NATIVE_HOST_PROGRAM)) {
                quenlith::testing::installAsProductProgram(to, system_->layout());
            }
        }
        system_->startSupervisor();
        app_ = system_->startPeer(system_->programs().applicationPeer, "app", system_->user());
        keeper_ = std::make_unique<guardian::DaemonKeeper>(app_);
        system_->enrollUser();
    }
    void TearDown() override {
        keeper_.reset();
        if (HasFailure() && system_) {
            std::cerr << "---- supervisor, daemon and agent log ----\n" << system_->supervisorLog() << std::endl;
        }
        system_.reset();
    }

    Value engine(const std::string& path, const Value& body = Value::object()) {
        auto answer = app_->request({{"op", "engine"}, {"path", path}, {"body", body.dump()}});
        return Value{{"status", answer.value("status", 0)},
                     {"body", Value::parse(answer.value("body", "null"), nullptr, false)}};
    }
    stdfs::path groupContainer() const {
        return *system_->layout().resolveForUser(system_->user(), "~/Library/Group Containers/group.com.quenlith.app");
    }
    ino_t marker() const {
        struct stat st {};
        return ::stat((groupContainer() / "browser-v1.available").c_str(), &st) == 0 ? st.st_ino : 0;
    }

    std::unique_ptr<guardian::GuardianSystem> system_;
    std::shared_ptr<guardian::RemotePeer> app_;
    std::unique_ptr<guardian::DaemonKeeper> keeper_;
};

// The extension's hello reaches the agent through the host and is answered; when the agent announces
// itself again (its warmed model rewrites the availability marker), the host re-sends the stored hello
// and, once the agent accepted it, tells the extension the agent is available.
TEST_F(NativeHostWithAgent, HelloReachesTheAgentAndItsAnnouncementMakesTheHostResendIt) {
    const auto prepared = app_->request({{"op", "engine"}, {"prepare", true}, {"body", "{}"}});
    ASSERT_TRUE(quenlith::testing::eventually([&] { return stdfs::exists(groupContainer() / "browser-v1.sock") && marker() != 0; },
                                  30s, 20ms))
        << prepared.dump();

    Pipe input;
    Pipe output;
    Process browser(system_->layout().resolve("/opt/google/chrome/chrome"),
                    {system_->layout().resolve(browser::BrowserProductCode::nativeHostExecutable).string(),
                     std::string(browser::BrowserProductCode::chromiumExtensionOrigin)},
                    system_->environment(), system_->user(), input.read, output.write);
    input.closeRead();
    output.closeWrite();
    ASSERT_TRUE(writeFrame(input.write, kHello));
    std::optional<std::string> reply;
    while ((reply = readFrame(output.read)) && *reply == kStatus) {
    }
    ASSERT_TRUE(reply) << "the agent did not answer the hello";
    const auto hello = browser::parseJSON(*reply);
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["op"], "hello");
    EXPECT_EQ((*hello)["ok"], true) << *reply;
    // Notices of the folder's earlier changes, if any, are behind us once the host falls silent.
    while (readFrame(output.read, 1s)) {
    }

    const ino_t before = marker();
    const auto preload = engine("/api/models/preload", {{"study_goal", "Write the report"}});
    ASSERT_EQ(preload["status"], 200) << preload.dump();
    ASSERT_TRUE(quenlith::testing::eventually([&] { return marker() != 0 && marker() != before; }, 90s, 20ms))
        << "the warmed model did not announce the agent: " << engine("/api/models/status").dump();
    EXPECT_EQ(readFrame(output.read), kStatus) << "the host did not re-send its hello after the announcement";
}

} // namespace
} // namespace quenlith::native_host::testing
