#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/codesign/certificate.hpp"
#include "platform/json/value.hpp"

namespace quenlith::platform::codesign {

enum class CodeFormat {
    none,       // no signature of ours (possibly platform code or a vouched browser)
    bundle,     // a bundle signed in Contents/_CodeSignature/CodeResources
    executable, // a single executable signed in its trailer
};

// The signing information of one code object, taken from a signature that was checked as the call
// that produced it says (see Validation). Everything a code requirement can test is here.
struct CodeInformation {
    CodeFormat format = CodeFormat::none;
    std::filesystem::path path;           // the bundle folder or the executable file
    std::filesystem::path mainExecutable; // the program it runs
    std::optional<std::string> identifier;     // the signing identifier
    std::optional<std::string> teamIdentifier; // the leaf certificate's organisational unit
    std::string cdhash;                   // 32 raw bytes: SHA-256 of the code directory; empty when unsigned
    json::Value infoPlist;                // the Info.plist bound to the signature (an object), or null
    std::optional<Certificate> leafCertificate;
    std::string leafCertificateSignature; // the anchor's signature over the leaf certificate
    std::optional<TrustAnchor> anchor;    // the trust anchor that certified the leaf
    std::optional<std::int64_t> signingTime;
    bool platform = false;                // installed by the distribution ("anchor apple")
    bool vouched = false;                 // an installed browser at its vendor's path
    bool isSigned() const { return format != CodeFormat::none; }
    // 64 lowercase hexadecimal characters of `cdhash`, empty when unsigned.
    std::string cdhashHex() const;
    friend bool operator==(const CodeInformation&, const CodeInformation&) = default;
};

// The code a process runs, read through /proc/<pid>/exe (the running image even when its path has
// been replaced or removed), with the start identity that was the same before and after the read.
struct RunningCode {
    pid_t pid = 0;
    std::int64_t startIdentity = 0;
    std::filesystem::path imagePath; // the image's path, without the kernel's " (deleted)"
    bool imageDeleted = false;       // the image's path no longer names it
    CodeInformation code;
    friend bool operator==(const RunningCode&, const RunningCode&) = default;
};

} // namespace quenlith::platform::codesign
