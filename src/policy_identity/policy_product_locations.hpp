#pragma once

#include <string>
#include <string_view>

namespace quenlith::policyd {

// Where the product's own code is installed (canonical paths, mapped through the Layout) and how it
// is signed.
namespace PolicyProductLocations {

inline constexpr std::string_view teamIdentifier = "7QK2M5ZR9W";
inline constexpr std::string_view applicationBundle = "/Applications/Quenlith.app";
inline constexpr std::string_view applicationIdentifier = "com.quenlith.app";
inline constexpr std::string_view runtimeFolder = "/Library/Application Support/Quenlith Runtime";
inline constexpr std::string_view runtimeBundle = "/Library/Application Support/Quenlith Runtime/QuenlithRuntime.app";
inline constexpr std::string_view runtimeIdentifier = "com.quenlith.runtime";
inline constexpr std::string_view nativeHostIdentifier = "com.quenlith.app.native-host";
inline constexpr std::string_view safariExtensionIdentifier = "com.quenlith.app.SafariWebExtension";

// The programs of the product that run as the user and check each other, so that Guardian checks them
// on the user's behalf (PolicyPeerVerifier::vouchForUserProcess): the application, the runtime agent,
// the native-messaging host and the browser extension.
inline bool isUserProgram(std::string_view signingIdentifier) {
    return signingIdentifier == applicationIdentifier || signingIdentifier == runtimeIdentifier ||
           signingIdentifier == nativeHostIdentifier || signingIdentifier == safariExtensionIdentifier;
}

// "anchor apple generic and certificate leaf[subject.OU] = "7QK2M5ZR9W" and identifier "<identifier>"".
inline std::string productRequirement(std::string_view signingIdentifier) {
    return "anchor apple generic and certificate leaf[subject.OU] = \"" + std::string(teamIdentifier) +
           "\" and identifier \"" + std::string(signingIdentifier) + "\"";
}

} // namespace PolicyProductLocations
} // namespace quenlith::policyd
