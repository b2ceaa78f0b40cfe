#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/crypto/sha256.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/json/value.hpp"
#include "platform/log/logger.hpp"
#include "policy_clients/policy_maintenance_coordinator_interface.hpp"
#include "storage/quenlith_update_policies.hpp"
#include "support/https_server/https_test_server.hpp"
#include "support/https_server/update_test_server.hpp"
#include "support/temp_root.hpp"
#include "update/application_update_manager.hpp"
#include "update/package_update_fixture.hpp"
#include "update/update_downloader.hpp"

// A local update server whose manifests are signed with the build's development update key, a
// temporary root for the per-user update cache, and an update manager wired to both with a clock, a
// coordinator and a helper start of the test's own.
namespace quenlith::testing::update {

namespace qu = quenlith::update;

// The running application's build in these tests.
inline constexpr std::int64_t kRunningBuild = 100;

// Records what the update manager asks of the coordinator; preparation answers `refusal` when set.
struct RecordingCoordinator final : clients::PolicyMaintenanceCoordinatorInterface {
    mutable std::mutex mutex;
    std::vector<std::pair<std::filesystem::path, bool>> prepared;
    std::vector<std::string> failures;
    std::optional<std::string> refusal;
    // Runs during each preparation, before it answers.
    std::function<void()> duringPreparation;

    bool beginSessionStart() override { return true; }
    void endSessionStart() override {}
    void refresh() override {}
    json readiness() override { return json::object(); }
    bool ensureCurrent() override { return false; }
    clients::QuenlithRemovalResult remove(std::optional<policy::PolicyProductScope>, bool) override {
        return clients::QuenlithRemovalResult::failed("not here");
    }
    bool changeIdleSessionOptions(const std::function<bool()>&) override { return false; }
    std::expected<void, std::string> prepareProductPackage(const std::filesystem::path& package, bool fromSetup) override {
        if (duringPreparation) {
            duringPreparation();
        }
        std::lock_guard lock(mutex);
        prepared.emplace_back(package, fromSetup);
        if (refusal) {
            return std::unexpected(*refusal);
        }
        return {};
    }
    void productInstallationFailed(const std::string& message) override {
        std::lock_guard lock(mutex);
        failures.push_back(message);
    }
    std::vector<std::string> failureMessages() const {
        std::lock_guard lock(mutex);
        return failures;
    }
    std::size_t preparations() const {
        std::lock_guard lock(mutex);
        return prepared.size();
    }
};

class UpdateServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!hasDevelopmentUpdateKey()) {
            GTEST_SKIP() << "this build carries no development update key to sign test manifests with";
        }
    }

    TempRoot root_;
    HttpsTestServer https_;
    UpdateTestServer server_{https_, root_.path() / "served"};
    platform::layout::Layout layout_{root_.path()};
    std::atomic<double> now_{static_cast<double>(std::time(nullptr))};

    qu::UpdateDownloaderConfiguration downloaderConfiguration() const {
        qu::UpdateDownloaderConfiguration configuration = qu::UpdateDownloaderConfiguration::standard();
        configuration.server = https_.origin();
        configuration.certificateAuthorities = https_.authorityFile();
        configuration.manifestWait = std::chrono::seconds(20);
        configuration.packageWait = std::chrono::seconds(30);
        configuration.connectLimit = std::chrono::seconds(10);
        configuration.idleLimit = std::chrono::seconds(10);
        return configuration;
    }

    static std::string packageBytes(std::int64_t build) {
        std::string bytes = "package of build " + std::to_string(build) + "\n";
        bytes.resize(4096 + static_cast<std::size_t>(build), 'p');
        return bytes;
    }

    // The payload of a release for `package`, fresh at the test's clock.
    json payload(const std::string& channel, std::int64_t build, const std::string& package,
                 const std::string& minimumOS = "1.0") const {
        const auto now = static_cast<std::int64_t>(now_.load());
        return json{
            {"schema", 2},
            {"channel", channel},
            {"version", "1." + std::to_string(build)},
            {"build", build},
            {"minimum_os", minimumOS},
            {"notes", "Test release."},
            {"update", {{"bytes", 1}, {"sha256", std::string(64, 'a')}}},
            {"installer",
             {{"bytes", static_cast<std::int64_t>(package.size())}, {"sha256", platform::crypto::sha256Hex(package)}}},
            {"issued_at", now - 60},
            {"expires_at", now + 3600},
            {"sequence", 1},
        };
    }

    // Publishes a signed release of `build` on the channel's manifest address (served as `channel`),
    // and its package; the manifest document.
    std::string publish(std::int64_t build, const std::string& manifestChannel = "stable",
                        const std::string& minimumOS = "1.0", const std::string& servedChannel = "stable") {
        const std::string package = packageBytes(build);
        const std::string document = signManifestPayload(payload(manifestChannel, build, package, minimumOS));
        server_.publishPackage(servedChannel, build, package);
        server_.publishManifest(servedChannel, document);
        return document;
    }
};

} // namespace quenlith::testing::update
