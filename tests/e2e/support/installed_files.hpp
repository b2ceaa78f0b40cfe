#pragma once
// Files and folders a test lays out under its temporary root the way an installation would: every
// missing folder made with one mode, files written or copied whole with the mode they are installed with.
#include <filesystem>
#include <string>

namespace quenlith::testing::guardian {

// The runtime agent bundle's Info.plist and its launch-agent definition, as the daemon validates them.
inline constexpr const char* runtimeAgentJobPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
    "<key>AssociatedBundleIdentifiers</key><array><string>com.quenlith.app</string></array>\n"
    "<key>Label</key><string>com.quenlith.runtime</string>\n"
    "<key>MachServices</key><dict><key>com.quenlith.runtime</key><true/></dict>\n"
    "<key>ProcessType</key><string>Interactive</string>\n"
    "<key>ProgramArguments</key><array><string>/Library/Application Support/Quenlith "
    "Runtime/QuenlithRuntime.app/Contents/MacOS/QuenlithRuntime</string></array>\n"
    "<key>ThrottleInterval</key><integer>10</integer>\n"
    "</dict>\n</plist>\n";
inline constexpr const char* runtimeAgentInfoPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
    "<key>CFBundleIdentifier</key><string>com.quenlith.runtime</string>\n"
    "<key>CFBundleExecutable</key><string>QuenlithRuntime</string>\n"
    "<key>CFBundleVersion</key><string>47</string>\n"
    "</dict>\n</plist>\n";

// The whole file; empty when it cannot be read.
std::string readText(const std::filesystem::path& path);
// Creates every missing folder of `folder` with `mode`.
void makeFolders(const std::filesystem::path& folder, std::filesystem::perms mode = std::filesystem::perms(0755));
// Writes `text` as the whole file, its missing folders made first.
void writeFile(const std::filesystem::path& path, const std::string& text,
               std::filesystem::perms mode = std::filesystem::perms(0644));
// Copies a program into place, executable (root's, as the test runs as root). A set-group-ID mode is
// set in the group "nogroup" (never root's): installAsProductProgram gives an installed program its
// product's group.
void copyProgram(const std::filesystem::path& from, const std::filesystem::path& to,
                 std::filesystem::perms mode = std::filesystem::perms(0755));
// The mode of a program its user runs from the product: set-group-ID, executable but not readable by
// that user.
inline constexpr std::filesystem::perms executeOnly = std::filesystem::perms(02711);

} // namespace quenlith::testing::guardian
