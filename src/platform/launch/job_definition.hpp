#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quenlith::platform::launch {

// The part of a launchd property list that the service managers act on. Paths inside it are the
// product's canonical paths ("/Library/PrivilegedHelperTools/com.quenlith.policyd"), mapped through
// the Layout when the job starts. Keys not listed here are read by nobody and ignored, as launchd
// ignores keys it does not know.
struct JobDefinition {
    std::string label;                          // "Label"
    std::vector<std::string> programArguments;  // "ProgramArguments"; with "Program", that is argv[0]'s file
    std::optional<std::string> program;         // "Program"
    std::vector<std::string> machServices;      // "MachServices" entries mapped to true, sorted
    std::optional<std::string> userName;        // "UserName" (system domain, when run by root)
    std::optional<std::string> groupName;       // "GroupName"
    std::int64_t throttleInterval = 10;         // "ThrottleInterval": seconds between two starts
    std::int64_t exitTimeOut = 20;              // "ExitTimeOut": seconds from SIGTERM to SIGKILL

    // The executable to start: "Program" when present, else the first of "ProgramArguments".
    const std::string& executable() const { return program ? *program : programArguments.front(); }
    // argv[1...]: "ProgramArguments" after its first element.
    std::vector<std::string> arguments() const;

    friend bool operator==(const JobDefinition&, const JobDefinition&) = default;
};

// Largest property list read: launchd definitions are small.
inline constexpr std::size_t kMaximumDefinitionBytes = 65536;

// Parses an XML or binary property list. Refused: not a dictionary; no valid "Label"; neither
// "Program" nor a non-empty "ProgramArguments" of texts; a program path that is not absolute; a key
// of the wrong type; a service name that is not a valid label; an interval outside 0 to 86 400 s.
std::expected<JobDefinition, std::string> parseJobDefinition(std::span<const std::uint8_t> bytes);

} // namespace quenlith::platform::launch
