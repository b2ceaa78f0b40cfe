#pragma once

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/layout/installed_root.hpp"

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
inline constexpr std::string_view updateHelperIdentifier = "com.quenlith.app.update";
// The update helper inside the application bundle.
inline constexpr std::string_view updateHelperInApplication = "Contents/Library/LaunchServices/QuenlithUpdateHelper";

// A removal stage: this prefix followed by a new UUID in lowercase, a folder of its user's (mode 0700)
// in the root-owned folder above it, holding the removal's package and request.
inline constexpr std::string_view removalStagePrefix = "/private/tmp/Quenlith-removal-";
inline constexpr std::string_view stagedHelperName = platform::layout::removalHelperCopyName;
// Where Guardian keeps the update helper a removal runs: a root-owned folder (mode 0711) holding, for
// each user with a removal under way, a root-owned folder (mode 0711) named by the user's uid, holding
// that user's one copy under stagedHelperName. Nothing on the way is the user's, so the user may run
// the copy but can neither rename it, link it out, replace it nor keep it once root takes it away.
inline constexpr std::string_view removalHelperStages = platform::layout::removalHelperCopies;
// The canonical path of the copy of the user `uid`.
inline std::string stagedHelperPath(uid_t uid) {
    return std::string(removalHelperStages) + "/" + std::to_string(uid) + "/" + std::string(stagedHelperName);
}
// The largest update helper Guardian copies into a stage.
inline constexpr std::int64_t maximumStagedHelperBytes = 67108864;

// The programs of the product that run as the user and check each other, so that Guardian checks them
// on the user's behalf (PolicyPeerVerifier::vouchForUserProcess): the application, the runtime agent,
// the native-messaging host and the browser extension.
inline bool isUserProgram(std::string_view signingIdentifier) {
    return signingIdentifier == applicationIdentifier || signingIdentifier == runtimeIdentifier ||
           signingIdentifier == nativeHostIdentifier || signingIdentifier == safariExtensionIdentifier;
}

// The mode of the programs a user runs from the product (the application, the runtime agent, the
// native-messaging host, the update helper), installed root's and in the product's group
// (PolicyProductGroup): set-group-ID, so that an exec the kernel makes secure gives a process the group
// that proves it ours, and execute-only, so that their users may run them but not read them. The
// kernel makes such an exec non-dumpable before its first instruction and its loader ignores every
// variable that would load other code; an exec it does not make so (traced, no_new_privs) runs without
// the group. The other files of a bundle, the libraries these programs map included, stay readable
// (0755 or 0644).
inline constexpr mode_t executeOnlyMode = 02711;

// Where those programs lie inside the bundle that carries them: the application bundle (its runtime
// agent's bundle nested in it) or the runtime agent's bundle. A removal runs the update helper from
// root's folder of its user's (stagedHelperPath); Guardian writes that copy, root-owned and of the same
// mode.
inline constexpr std::array<std::string_view, 5> executeOnlyPrograms = {
    "Contents/MacOS/Quenlith",
    "Contents/Helpers/QuenlithNativeHost",
    updateHelperInApplication,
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
