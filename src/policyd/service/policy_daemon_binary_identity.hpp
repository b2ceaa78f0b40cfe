#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quenlith::policyd {

// Fingerprints of the daemon's own files, taken once at start and handed to every connection.
namespace PolicyDaemonBinaryIdentity {

// Stands for a file that could not be read. It is not a SHA-256, so every check that compares or
// validates a digest refuses it (a digest of 64 "0" would be a well-formed digest).
inline constexpr std::string_view unknown = "unknown";

// The running executable: the image the kernel runs, even when its path was replaced since.
inline constexpr std::string_view ownExecutable = "/proc/self/exe";

// The SHA-256 of the file's whole contents as 64 lowercase hexadecimal characters, or `unknown`
// when it cannot be opened or read to the end.
std::string sha256(const std::filesystem::path& path = std::filesystem::path(ownExecutable));

} // namespace PolicyDaemonBinaryIdentity
} // namespace quenlith::policyd
