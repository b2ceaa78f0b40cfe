#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace quenlith::policy {

// One running process as the daemon's scan describes it. Built with designated initializers; a
// process is an application root and has an empty executable identity unless told otherwise.
// Nothing is validated; equality compares all fifteen fields (the requirement texts as a set).
struct PolicyProcessObservation {
    // Fingerprint of the executable's files on disk; no decision reads it.
    std::string executableIdentity;
    // The process is its application's root process; no decision reads it.
    bool isApplicationRoot = true;
    std::uint32_t uid = 0;
    std::int32_t pid = 0;
    // Start time on the boot clock in microseconds (platform::proc::startIdentity), so a reused pid is
    // told apart.
    std::uint64_t startIdentity = 0;
    std::string executablePath;
    // The enclosing application: one of our bundles (the executable path cut after its first
    // component ending in ".app") or an installed desktop entry (its file path). Absent for code
    // outside any application.
    std::optional<std::string> bundlePath;
    // The bundle's identifier (a desktop entry's file ID without ".desktop"); where a bundle declares
    // none, the code-signing identifier.
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> teamIdentifier;
    std::optional<std::string> signingIdentifier;
    // The running code is platform code: an executable installed by the distribution (root-owned,
    // under /usr or /bin, in folders that only root can write).
    bool isApplePlatformBinary = false;
    // Only for code that lacks a team or signing identifier: SHA-256 of the executable, lowercase hex.
    std::optional<std::string> executableSHA256;
    // Those of the requirement texts handed to the scan that this process's code satisfies.
    std::set<std::string> satisfiedDesignatedRequirements;
    // The process runs, beside the image it was started from, code that a user could have written (a
    // library or preload a user owns or may change): whatever its image, it is then neither allowed by a
    // list nor exempt as part of the desktop or the safety catalogue. A blocklist judges it as ever.
    bool runsUserWritableCode = false;
    // The process is a program the product's installed application started for its web view and runs
    // only root's code (the resolver's isApplicationWebContent): part of that application, exempt as it
    // is while it runs no code a user could have written.
    bool isApplicationWebContent = false;

    friend bool operator==(const PolicyProcessObservation&, const PolicyProcessObservation&) = default;
};

} // namespace quenlith::policy
