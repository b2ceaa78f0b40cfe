/*
 * Provides the helpers around a bundle inventory: the file mode rule, the JSON form and byte total
 * of the entries, canonical text and its digest, the build number and the signature check. The
 * mode rule is applied while a tree is walked; the finished entries then pass through
 * inventoryJSON, canonical and digest to become the tree digest. A change to the JSON members,
 * their values or the canonical form therefore changes the digest of an unchanged bundle. The
 * helpers share no state, and failures of the lower layers are turned into lifecycle errors here.
 */
#include "policy_lifecycle/policy_product_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>

#include "platform/codesign/info_plist.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/io.hpp"
#include "platform/json/canonical_writer.hpp"
#include "policy_identity/policy_product_locations.hpp"

namespace quenlith::lifecycle {
namespace {

namespace fs = platform::fs;
using platform::json::Value;

// The limit is inclusive: a list of 1048576 bytes is read, one of 1048577 is refused before memory
// is taken for it.
constexpr std::size_t kMaximumInfoPlistBytes = 1048576;

// A positive 64-bit integer whose plain decimal rendering is exactly `text`.
std::optional<std::int64_t> plainPositiveDecimal(const std::string& text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Rendering the number again catches what parsing lets through: "42" gives 42, but "042" also
    // parses to 42, renders as "42" and is refused. "42a" stops before the end of the text, "0" is
    // not positive, and 9223372036854775808 is out of range.
    if (error != std::errc() || end != text.data() + text.size() || value <= 0 || std::to_string(value) != text) {
        return std::nullopt;
    }
    return value;
}

} // namespace

// The comparison is exact, so extra bits are refused too: 04755 fails although its permission bits
// are 0755. An execute-only program is refused even at 0755.
bool PolicyProductTree::acceptedFileMode(std::string_view path, std::uint32_t mode) {
    if (policyd::PolicyProductLocations::isExecuteOnlyProgram(path)) {
        return mode == policyd::PolicyProductLocations::executeOnlyMode;
    }
    return mode == 0755 || mode == 0644;
}

// Keeps the order of `entries`, so equal trees give equal JSON only if the caller passes them
// sorted. Modes are written as numbers: 0755 appears as 493.
Value PolicyProductTree::inventoryJSON(const PolicyProductInventory& entries) {
    Value array = Value::array();
    for (const auto& entry : entries) {
        if (entry.type == PolicyProductTreeEntry::Type::directory) {
            array.push_back(Value{{"mode", entry.mode}, {"path", entry.path}, {"type", "directory"}});
        } else {
            array.push_back(Value{{"bytes", entry.bytes},
                                  {"mode", entry.mode},
                                  {"path", entry.path},
                                  {"sha256", entry.sha256},
                                  {"type", "file"}});
        }
    }
    return array;
}

std::uint64_t PolicyProductTree::inventoryBytes(const PolicyProductInventory& entries) {
    std::uint64_t total = 0;
    for (const auto& entry : entries) {
        total += entry.bytes;
    }
    return total;
}

// The line feed becomes part of the bytes, so text made with `newline` has another digest than the
// same value without it.
PolicyLifecycleResult<std::string> PolicyProductTree::canonical(const Value& value, bool newline) {
    auto bytes = platform::json::writeCanonical(value, platform::json::KeyOrder::bytewise);
    if (!bytes) {
        return std::unexpected(PolicyLifecycleError::other("the value cannot be written as JSON"));
    }
    if (newline) {
        bytes->push_back('\n');
    }
    return std::move(*bytes);
}

std::string PolicyProductTree::digest(std::string_view bytes) { return platform::crypto::sha256Hex(bytes); }

PolicyLifecycleResult<std::string> PolicyProductTree::read(int fd, std::size_t size) {
    auto bytes = fs::readExactly(fd, size);
    if (!bytes) {
        return std::unexpected(PolicyLifecycleError::unsafeState("short or failed read"));
    }
    return std::move(*bytes);
}

PolicyLifecycleResult<std::int64_t> PolicyProductTree::applicationBuild(const std::filesystem::path& bundle) {
    auto bundleFd = fs::openDirectory(bundle.string());
    if (!bundleFd) {
        return std::unexpected(PolicyLifecycleError::unsafeState("the bundle cannot be opened"));
    }
    auto contents = fs::openDirectoryAt(bundleFd->get(), "Contents");
    if (!contents) {
        return std::unexpected(PolicyLifecycleError::unsafeState("the bundle's Contents cannot be opened"));
    }
    // Without O_NONBLOCK, opening a FIFO of this name would wait for a writer; with it the open
    // returns and the regular-file check below refuses it.
    auto plist = fs::openAt(contents->get(), "Info.plist", O_RDONLY | O_NONBLOCK);
    if (!plist) {
        return std::unexpected(PolicyLifecycleError::unsafeState("the bundle's Info.plist cannot be opened"));
    }
    const auto st = fs::statFd(plist->get());
    // The checks use the open descriptor, so they describe the file that is then read. The mask
    // 022 refuses writing by group or others: 0664 leaves 020 and fails, 0644 leaves 0 and passes.
    // The size bounds also make the cast to size_t below lossless.
    if (!st || !S_ISREG(st->st_mode) || st->st_nlink != 1 || (st->st_mode & 022) != 0 || st->st_size < 1 ||
        st->st_size > static_cast<off_t>(kMaximumInfoPlistBytes)) {
        return std::unexpected(PolicyLifecycleError::unsafeState("the bundle's Info.plist is not a safe file"));
    }
    auto bytes = read(plist->get(), static_cast<std::size_t>(st->st_size));
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    auto document = platform::codesign::parseInfoPlist(*bytes);
    if (!document) {
        return std::unexpected(PolicyLifecycleError::other(document.error()));
    }
    const auto version = document->find("CFBundleVersion");
    if (version == document->end() || !version->is_string()) {
        return std::unexpected(PolicyLifecycleError::unsafeState("CFBundleVersion is not a text"));
    }
    if (auto build = plainPositiveDecimal(version->get<std::string>())) {
        return *build;
    }
    return std::unexpected(PolicyLifecycleError::unsafeState("CFBundleVersion is not a positive plain integer"));
}

PolicyLifecycleResult<void> PolicyProductTree::verifySignature(const platform::codesign::CodeSigning& signing,
                                                               const std::filesystem::path& path,
                                                               std::string_view identifier) {
    // The requirement is built from `identifier`, so validly signed code with another identifier
    // fails as well.
    auto code = signing.checkStaticCode(path, policyd::PolicyProductLocations::productRequirement(identifier),
                                        platform::codesign::Validation::strictWithNestedCode);
    if (!code) {
        return std::unexpected(PolicyLifecycleError::unsafeState("code signature of " + path.string() + ": " +
                                                                 code.error().message));
    }
    return {};
}

} // namespace quenlith::lifecycle
