#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/codesign/signing_identity.hpp"
#include "platform/json/value.hpp"
#include "platform/layout/layout.hpp"
#include "support/temp_root.hpp"
#include "update_helper/candidate_verification.hpp"
#include "zip_writer.hpp"

// How the helper's tests set up a machine: a temporary root (0755) whose trust file names the build's
// development anchor, the build's stand-in tools, application bundles signed with the build's
// development identity (the one the built-in pin names) or another identity of that anchor, with
// notarisation tickets stapled, and zip archives of them written by hand.
namespace quenlith::testing::update_helper {

namespace cs = platform::codesign;
namespace helper = quenlith::update_helper;

struct BundleSpec {
    std::string identifier = "com.quenlith.app";
    std::string version = "2.0";
    std::string build = "200";
    // Info.plist values written as they stand (an <integer>), none to leave a key out.
    std::map<std::string, std::string> compatibility{{"QuenlithPolicyProtocolMajor", "1"},
                                                     {"QuenlithPolicyProtocolMinimumMinor", "0"},
                                                     {"QuenlithPolicyProtocolMaximumMinor", "0"},
                                                     {"QuenlithPolicyCompatibilitySchema", "1"}};
    // Further files (relative path, content), e.g. "Contents/Resources/PolicyMaintenance/...".
    std::vector<std::pair<std::string, std::string>> files;
    // The program: a copy of this file.
    std::filesystem::path program = "/bin/true";
    const cs::SigningIdentity* identity = nullptr; // the development identity when null
    bool signingTime = true;
    bool ticket = true;
};

class HelperFixture {
public:
    HelperFixture();

    const std::filesystem::path& root() const { return root_.path(); }
    platform::layout::Layout layout() const;
    // The context of this process's user with short limits and the built-in pin.
    helper::HelperContext context() const;

    const cs::SigningIdentity& developer() const { return developer_; }
    const cs::AnchorKey& anchor() const { return anchor_; }
    // Another identity the development anchor certifies.
    cs::SigningIdentity issue(const std::string& subject, cs::CertificateKind kind = cs::CertificateKind::developerIDApplication) const;
    // The SHA-256 of an identity's leaf certificate document.
    static std::string pinOf(const cs::SigningIdentity& identity);

    // A signed bundle at `bundle`.
    void makeBundle(const std::filesystem::path& bundle, const BundleSpec& spec) const;
    // The entries of a zip holding the folder `bundle` as "Quenlith.app".
    static std::vector<testing::archive::ZipEntry> zipEntries(const std::filesystem::path& bundle);

    // A package of `identifier` holding `files` (name, content) in its scripts, built and signed by
    // the package tool.
    std::filesystem::path buildPackage(const std::string& identifier,
                                       const std::vector<std::pair<std::string, std::string>>& files,
                                       const cs::SigningIdentity& identity) const;
    // A sound protection-component set for a candidate: the files of its
    // "Contents/Resources/PolicyMaintenance" (descriptor and both packages) around a daemon signed
    // as "com.quenlith.policyd". `postinstall` is the install package's script (it does nothing by
    // default).
    std::vector<std::pair<std::string, std::string>> componentFiles(const std::string& postinstall = "#!/bin/sh\nexit 0\n") const;
    struct ComponentSpec {
        std::string daemon; // the daemon's bytes; empty: a signed copy of /bin/true
        std::string plist;  // the launchd definition; empty: the installer's
        std::int64_t serviceBuild = 48;
        std::string postinstall = "#!/bin/sh\nexit 0\n";
    };
    std::vector<std::pair<std::string, std::string>> componentFiles(const ComponentSpec& spec) const;
    // Installs the daemon and launchd definition of the last component set as an authentic protection
    // service (root-owned program 0755, definition 0644, state folder 0700).
    void installService() const;

    // A manifest wrapper for `version` and `build` naming `archive`, signed with the build's
    // development update key.
    static std::string signedManifest(const std::string& version, std::int64_t build, const std::filesystem::path& archive);

    // Writes `bytes` to `path` (folders made), mode 0644.
    static void write(const std::filesystem::path& path, const std::string& bytes);
    static std::string read(const std::filesystem::path& path);

private:
    TempRoot root_;
    cs::SigningIdentity developer_;
    cs::AnchorKey anchor_;
    mutable int serial_ = 0;
    mutable std::string daemonBytes_;
};

// The service and removal lifecycle declarations of a sound component set, and their canonical bytes.
platform::json::Value serviceDeclaration(std::int64_t serviceBuild = 48);
platform::json::Value removalDeclaration(std::int64_t serviceBuild = 48);
std::string canonicalLine(const platform::json::Value& value);

} // namespace quenlith::testing::update_helper
