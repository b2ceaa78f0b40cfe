#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/code_signing.hpp"
#include "platform/json/value.hpp"
#include "policy_lifecycle/policy_service_transaction_error.hpp"

namespace quenlith::lifecycle {

// One directory or regular file of a bundle. Its JSON form is {"mode","path","type"} for a directory
// and {"bytes","mode","path","sha256","type"} for a file.
struct PolicyProductTreeEntry {
    enum class Type { directory, file };

    std::string path;  // "." for the root, otherwise names joined with "/"
    Type type = Type::directory;
    std::uint32_t mode = 0; // twelve low mode bits: 0755 for directories, as acceptedFileMode says for files
    std::uint64_t bytes = 0;  // files only
    std::string sha256;       // files only: 64 lowercase hexadecimal characters

    friend bool operator==(const PolicyProductTreeEntry&, const PolicyProductTreeEntry&) = default;
};

using PolicyProductInventory = std::vector<PolicyProductTreeEntry>;

// Describes an application bundle as the ordered list of its directories and regular files, and
// copies it while describing it. The walk follows no symbolic link and accepts only plain trees:
// directories of mode 0755, regular files of the modes acceptedFileMode accepts with one link each, no two names that
// differ only in letter case or Unicode normalisation, no backslash in a name. Also the small file
// utilities of the lifecycle code: exact reads, digests, the canonical writer, the bundle build
// number and the code-signature check. Every refusal is unsafeState unless said otherwise.
namespace PolicyProductTree {

inline constexpr std::size_t maximumEntries = 100000;
inline constexpr std::uint64_t maximumBytes = 8589934592; // 8 GiB of file content
inline constexpr std::size_t maximumPathBytes = 4096;
inline constexpr std::size_t bufferBytes = 1048576;

struct InventoryOptions {
    std::size_t maximumEntries = PolicyProductTree::maximumEntries; // the root included
    std::uint64_t maximumBytes = PolicyProductTree::maximumBytes;
    // Called after every read of a file's content with the file's relative path; tests change the
    // file there to prove a file that changes while it is read is refused.
    std::function<void(const std::string& path)> afterRead;
    // The product's group, which a copy of a set-group-ID program is given (before its mode, since a
    // change of group clears that bit). A copy of such a program without it is refused: it would take
    // the copier's group.
    std::optional<gid_t> programGroup;
};

// Whether a regular file at `path` (relative to the bundle walked) may have `mode` (its twelve low
// bits): exactly 02711 for the programs a user runs (PolicyProductLocations::executeOnlyPrograms), so
// that once installed root's and in the product's group they are set-group-ID and execute-only; 0755
// or 0644 for every other file.
bool acceptedFileMode(std::string_view path, std::uint32_t mode);

// The inventory of the bundle directory `root`, sorted by path (canonically composed forms compared
// by Unicode scalar value). With `copyTo`, a directory that must not exist yet is created as a copy
// of the bundle (modes kept, set-group-ID programs given options.programGroup, every file and directory
// synced); a failed copy leaves the partial copy for the caller to remove.
PolicyLifecycleResult<PolicyProductInventory> inventory(const std::filesystem::path& root,
                                                        const std::optional<std::filesystem::path>& copyTo = std::nullopt,
                                                        const InventoryOptions& options = {});

// The digest of the canonical JSON of the bundle's inventory.
PolicyLifecycleResult<std::string> treeDigest(const std::filesystem::path& root, const InventoryOptions& options = {});

// The JSON array of an inventory, and the sum of its files' sizes.
platform::json::Value inventoryJSON(const PolicyProductInventory& entries);
std::uint64_t inventoryBytes(const PolicyProductInventory& entries);

// Compact JSON with keys sorted by their bytes and "/" unescaped, with one line feed appended when
// `newline` is true; the writer's own error (other) when the value cannot be written.
PolicyLifecycleResult<std::string> canonical(const platform::json::Value& value, bool newline = false);

// SHA-256 as 64 lowercase hexadecimal characters.
std::string digest(std::string_view bytes);

// Exactly `size` bytes from the descriptor's current position; interrupted reads are repeated.
PolicyLifecycleResult<std::string> read(int fd, std::size_t size);

// The bundle's "CFBundleVersion" as a positive integer written in plain decimal. A property list
// that does not parse fails with the reader's own error (other).
PolicyLifecycleResult<std::int64_t> applicationBuild(const std::filesystem::path& bundle);

// The code at `path` satisfies "anchor apple generic and certificate leaf[subject.OU] = "7QK2M5ZR9W"
// and identifier "<identifier>"" under strict validation of it and of every code nested in it.
PolicyLifecycleResult<void> verifySignature(const platform::codesign::CodeSigning& signing,
                                            const std::filesystem::path& path, std::string_view identifier);

} // namespace PolicyProductTree
} // namespace quenlith::lifecycle
