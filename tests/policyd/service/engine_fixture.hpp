#pragma once

#include <string>

#include "identity_fixture.hpp"

namespace quenlith::testing::engine {

using namespace quenlith::testing::identity;

// The runtime agent's job definition as the engine service demands it, with `replace` swapping one
// line for another (for refusals).
inline std::string agentPlist(const std::string& replace = {}, const std::string& with = {}) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "<key>AssociatedBundleIdentifiers</key><array><string>com.quenlith.app</string></array>\n"
        "<key>Label</key><string>com.quenlith.runtime</string>\n"
        "<key>MachServices</key><dict><key>com.quenlith.runtime</key><true/></dict>\n"
        "<key>ProcessType</key><string>Interactive</string>\n"
        "<key>ProgramArguments</key><array><string>/Library/Application Support/Quenlith "
        "Runtime/QuenlithRuntime.app/Contents/MacOS/QuenlithRuntime</string></array>\n"
        "<key>ThrottleInterval</key><integer>10</integer>\n"
        "</dict>\n</plist>\n";
    if (!replace.empty()) {
        const auto at = text.find(replace);
        if (at == std::string::npos) {
            throw std::runtime_error("no such line: " + replace);
        }
        text.replace(at, replace.size(), with);
    }
    return text;
}

inline constexpr const char* kRuntimeBundle = "var/lib/Quenlith Runtime/QuenlithRuntime.app";

// Installs the runtime agent (the test process, signed "com.quenlith.runtime") with `plist` as its
// job definition, signed as a whole.
inline stdfs::path installAgent(const SigningRoot& root, const std::string& plist = agentPlist()) {
    const std::string bundle = kRuntimeBundle;
    root.writeFile(bundle + "/Contents/Info.plist", SigningRoot::infoPlist("com.quenlith.runtime", "QuenlithRuntime"));
    root.writeFile(bundle + "/Contents/Library/LaunchAgents/com.quenlith.runtime.plist", plist);
    // Execute-only, as the product installs the programs its users run.
    root.installProgram(bundle + "/Contents/MacOS/QuenlithRuntime", IDENTITY_TEST_PROCESS, stdfs::perms(02711));
    root.sign(root.path(bundle), "com.quenlith.runtime");
    return root.path(bundle);
}

} // namespace quenlith::testing::engine
