#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/codesign/signing_identity.hpp"
#include "platform/json/value.hpp"
#include "platform/layout/layout.hpp"
#include "platform/packages/support/package_fixture.hpp"
#include "platform/proc/child_process.hpp"
#include "storage/quenlith_signed_manifest.hpp"
#include "support/test_user.hpp"

// How the driver's tests set up a machine: a temporary root whose trust file names a test anchor, the
// stand-in tools copied into it (so the unprivileged user reaches them), the application installed
// root-owned and signed with the stand-in programs of this folder, update manifests signed with the
// build's development update key, and the helper's steering files.
namespace quenlith::testing::update {

namespace cs = platform::codesign;
using json = platform::json::Value;

// The user the application and the helper run as: an account of this test process alone, made at its
// first use.
inline const TestUser& applicationUser() { return processTestUser(); }

struct ApplicationSpec {
    std::string version = "1.0";
    std::int64_t build = 100;
    // The update helper inside it, and the removal resources (an identity naming `removalPackage`).
    bool withHelper = true;
    std::optional<std::filesystem::path> removalPackage;
    // The application's program and the helper root's and execute-only, as the product installs them
    // (the user then has Guardian check them); readable otherwise, so that the user checks them alone.
    bool executeOnly = false;
};

struct RunResult {
    int status = -1;
    std::string output;
};

class PackageUpdateFixture {
public:
    PackageUpdateFixture();
    ~PackageUpdateFixture();
    PackageUpdateFixture(const PackageUpdateFixture&) = delete;
    PackageUpdateFixture& operator=(const PackageUpdateFixture&) = delete;

    packages::PackageFixture packages;

    const std::filesystem::path& root() const { return packages.root(); }
    std::filesystem::path tools() const { return root() / "tools"; }
    platform::layout::Layout layout() const { return platform::layout::Layout(root(), tools()); }
    std::filesystem::path application() const { return root() / "opt/Quenlith.app"; }
    std::filesystem::path helperFolder() const { return root() / "update-helper-test"; }
    // "Developer ID Application: Quenlith Test (7QK2M5ZR9W)".
    const cs::SigningIdentity& developer() const { return developer_; }

    // A signed copy of the stand-in helper at `path` (by `identity`, the developer by default).
    void signedHelper(const std::filesystem::path& path, const cs::SigningIdentity* identity = nullptr,
                      const std::string& identifier = "com.quenlith.app.update") const;
    // An application bundle at `bundle`, signed as "com.quenlith.app"; its program is the stand-in
    // application.
    void makeApplication(const std::filesystem::path& bundle, const ApplicationSpec& spec) const;
    // The same at the application's installed place.
    void installApplication(const ApplicationSpec& spec) const { makeApplication(application(), spec); }

    // A signed package of `identifier` whose scripts folder holds `postinstall` and, when given, the
    // folder `bundle` (copied in as its own name).
    std::filesystem::path buildPackage(const std::string& name, const std::string& identifier, const std::string& postinstall,
                                       const std::optional<std::filesystem::path>& bundle = std::nullopt) const;

    // The payload of an update manifest for `package` (its installer artifact), fresh now.
    json manifestPayload(const std::string& version, std::int64_t build, const std::filesystem::path& package) const;
    // The payload signed with the development update key, as a manifest wrapper.
    std::string signedManifest(const json& payload) const;
    // Stages `manifest` as "<name>" and `package` as "Quenlith.pkg" in a new folder of the user's in
    // the root; the manifest's path.
    std::filesystem::path stageUpdate(const std::string& manifest, const std::filesystem::path& package,
                                      const std::string& name = "manifest.json") const;

    // Runs `program` as the user with the layout's environment, output captured.
    RunResult runAsUser(const std::filesystem::path& program, const std::vector<std::string>& arguments) const;
    // Runs `body` in a child process that has become the user; what it returned, or a text beginning
    // "child " when it did not finish.
    std::string inUserProcess(const std::function<std::string()>& body) const;

    // The helper's steering: the answers its alerts take, and what it was shown.
    void answerAlerts(const std::vector<std::string>& answers) const;
    std::vector<json> alerts() const;
    std::vector<std::string> helperRuns() const;
    void forgetHelperLogs() const;

    // The stand-in for Guardian's answers (the removal helper's stage, the check of installed code),
    // set-user-ID root in the root, which the stand-in application then asks.
    void installGuardianStandIn() const;

    // The supervisor, with the daemon's job "com.quenlith.policyd" loaded (not running).
    void startSupervisorWithDaemon();
    int launchctl(const std::vector<std::string>& arguments) const;

private:
    cs::SigningIdentity developer_;
    std::optional<platform::proc::Child> supervisor_;
    mutable int serial_ = 0;
};

// Whether the build made a development update key (a release configuration passes its own public
// key and has none).
bool hasDevelopmentUpdateKey();

// `payload` signed with the development update key, as a manifest wrapper.
std::string signManifestPayload(const json& payload);

} // namespace quenlith::testing::update
