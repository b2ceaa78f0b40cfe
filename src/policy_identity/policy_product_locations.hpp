#pragma once

#include <sys/types.h>

#include <algorithm>
#include <array>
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

// The mode of the programs a user runs from the product (the application, the runtime agent, the
// native-messaging host), installed root-owned: their users may run them but not
// read them, so exec itself makes them non-dumpable, before their first instruction. The other files
// of a bundle, the libraries these programs map included, stay readable (0755 or 0644).
inline constexpr mode_t executeOnlyMode = 0711;

// Where those programs lie inside the bundle that carries them: the application bundle (its runtime
// agent's bundle nested in it) or the runtime agent's bundle.
// The update helper is not among them: a removal copies it into a stage of its user's and runs it from
// there, once the application it came with is gone.
inline constexpr std::array<std::string_view, 4> executeOnlyPrograms = {
    "Contents/MacOS/Quenlith",
    "Contents/Helpers/QuenlithNativeHost",
    "Contents/Helpers/QuenlithRuntime.app/Contents/MacOS/QuenlithRuntime",
    "Contents/MacOS/QuenlithRuntime",
};

inline bool isExecuteOnlyProgram(std::string_view pathInBundle) {
    return std::find(executeOnlyPrograms.begin(), executeOnlyPrograms.end(), pathInBundle) != executeOnlyPrograms.end();
}

// "anchor apple generic and certificate leaf[subject.OU] = "7QK2M5ZR9W" and identifier "<identifier>"".
inline std::string productRequirement(std::string_view signingIdentifier) {
    return "anchor apple generic and certificate leaf[subject.OU] = \"" + std::string(teamIdentifier) +
           "\" and identifier \"" + std::string(signingIdentifier) + "\"";
}

} // namespace PolicyProductLocations
} // namespace quenlith::policyd
