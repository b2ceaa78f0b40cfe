#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/codesign/code_signing.hpp"
#include "platform/layout/layout.hpp"
#include "storage/quenlith_signed_manifest.hpp"
#include "update_helper/apply_failure.hpp"
#include "update_helper/helper_limits.hpp"
#include "update_helper/stable_file.hpp"
#include "update_helper/staging_folder.hpp"

namespace quenlith::update_helper {

// What the helper needs of the machine and the build: the Layout, the user it works for, its time
// limits, the pinned signing certificate and the size limits of a candidate tree.
struct HelperContext {
    platform::layout::Layout layout;
    uid_t user = 0;
    HelperLimits limits;
    // SHA-256 of the leaf certificate document the application is signed with.
    std::string certificatePin;
    std::int64_t maximumTreeEntries = 100000;
    std::int64_t maximumTreeBytes = 8589934592;
};

// The pin this build carries: a release build's configured value, else the development signing
// leaf's.
const std::string& builtInCertificatePin();

struct BundleIdentity {
    std::string identifier;
    std::string version;
    std::int64_t build = 0;
    friend bool operator==(const BundleIdentity&, const BundleIdentity&) = default;
};

struct CandidatePolicyCompatibility {
    std::int64_t protocolMajor = 0;
    std::int64_t minimumMinor = 0;
    std::int64_t maximumMinor = 0;
    std::int64_t schema = 0;
    friend bool operator==(const CandidatePolicyCompatibility&, const CandidatePolicyCompatibility&) = default;
};

// The verified candidate: the private staging folder next to the installed application and the
// unpacked bundle in it.
struct VerifiedCandidate {
    std::filesystem::path stagingFolder;
    std::filesystem::path application;
    BundleIdentity identity;
    CandidatePolicyCompatibility compatibility;
};

// Copies the verified archive through its open descriptor into the new file `destination` (0600),
// synced; the SHA-256 of the bytes copied.
HelperResult<std::string> duplicateArchiveForExtraction(const StableFile& archive, const std::filesystem::path& destination);

// The tree at `root`: a folder of the user's not writable by group or others, holding only regular
// files and folders of the user's that nobody else may write, at most the context's entry count and
// byte total. Links are never followed.
HelperResult<void> verifyTree(const std::filesystem::path& root, const HelperContext& context);

// Identifier, short version and build (a decimal integer above 0) of the bundle's Info.plist.
HelperResult<BundleIdentity> bundleVersion(const std::filesystem::path& bundle);

// The SHA-256 of the leaf certificate the code signing tool extracts from `bundle` into `workspace`.
HelperResult<std::string> signingCertificateSHA256(const std::filesystem::path& bundle,
                                                   const std::filesystem::path& workspace, const HelperContext& context);

// The code directory hash of the signed code at `path`: 32 bytes as they are, any other length by
// its SHA-256; 64 lowercase hexadecimal characters.
HelperResult<std::string> normalizedCodeDirectoryHash(const std::filesystem::path& path, const HelperContext& context);

// The four compatibility numbers of the bundle's Info.plist.
HelperResult<CandidatePolicyCompatibility> candidatePolicyCompatibility(const std::filesystem::path& bundle);

// The whole candidate sequence after the archive and manifest checks: staging folder, private copy,
// extraction, tree, identity against the manifest, signature display, certificate pin, strict
// verification, assessment, ticket and policy schema. The staging folder is made in `staging` beside
// `installedApplication`, which removes it whatever happens later unless told to keep it.
HelperResult<VerifiedCandidate> verifyCandidate(const StableFile& archive, const storage::QuenlithSignedManifest& manifest,
                                                const std::filesystem::path& installedApplication,
                                                const HelperContext& context, StagingFolder& staging);

} // namespace quenlith::update_helper
