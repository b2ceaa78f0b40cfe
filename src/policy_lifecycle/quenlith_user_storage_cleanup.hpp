#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/layout/layout.hpp"
#include "policy_lifecycle/policy_user_storage_cleanup_interface.hpp"

namespace quenlith::lifecycle {

// Removes the product's files from the calling user's home: the support folder, the browsers'
// native-messaging manifests and the product's entries in the group container. Nothing is removed
// unless the walk of all three places understood every entry (owner, type, mode, links, size, access
// list and a fixed table of names); each removal re-checks the entry and the walk's ancestors first,
// and a second walk checks the result. The canonical "~/Library/..." places map through the Layout.
namespace QuenlithUserStorageCleanup {

inline constexpr std::string_view rootRelativePath = "Library/Application Support/Quenlith";
inline constexpr std::string_view groupRelativePath = "Library/Group Containers/group.com.quenlith.app";
inline constexpr std::string_view nativeManifestName = "com.quenlith.browser.json";
inline constexpr std::array<std::string_view, 2> modelFiles{"Qwen3VL-4B-Instruct-Q4_K_M.gguf",
                                                            "mmproj-Qwen3VL-4B-Instruct-F16.gguf"};
inline constexpr std::string_view modelArchive = "QuenlithModel-1.0.0.aar";
inline constexpr std::array<std::string_view, 2> groupSockets{"browser-v1.sock", "runtime-v1.sock"};
inline constexpr std::string_view groupMarker = "browser-v1.available";
inline constexpr std::string_view excludedGroupMetadata = ".com.apple.containermanagerd.metadata.plist";
inline constexpr std::array<std::string_view, 4> groupLibraryScaffolding{"Application Support", "Caches",
                                                                        "Preferences", "Application Scripts"};
inline constexpr std::string_view excludedGroupScriptAlias = "group.com.quenlith.app";
inline constexpr std::size_t maximumEntries = 4096;

using Scope = PolicyUserStorageCleanup::Scope;

enum class FailureKind { io, wrongUser, unsafeArtifact, unknownArtifact, writerActive };

struct Failure {
    FailureKind kind = FailureKind::io;
    std::int32_t error = 0; // the system error number of `io`
    // For the person: what was found where (the path, its owner and mode) and what mends it.
    std::string explanation;
    friend bool operator==(const Failure&, const Failure&) = default;
};

// "io(13)", "wrongUser", ...: the kind alone.
std::string describe(const Failure& failure);
// The failure's explanation, or its kind in a sentence when it has none.
std::string explain(const Failure& failure);

// Must run as the user whose files go (never root); `home` must be exactly that user's home folder as
// the Layout gives it.
std::expected<void, Failure> run(Scope scope, const std::filesystem::path& home,
                                 const platform::layout::Layout& layout);
// The walk of `run` without any removal and without the application's lock (it may still run): the
// refusal `run` would meet on what it would walk, before anything is changed. The same user and home.
std::expected<void, Failure> check(const std::filesystem::path& home, const platform::layout::Layout& layout);

} // namespace QuenlithUserStorageCleanup

// The per-user cleanup of a product removal on this machine: the storage cleanup alone. A desktop's
// favourites list (the counterpart of a dock tile) is writable only through the user's own session
// bus, which a removal started from root cannot count on, and desktops hide a favourite whose desktop
// entry names a missing program (the entry's TryExec), so there is no dock cleanup to run.
class QuenlithUserStorageCleanupService final : public PolicyUserStorageCleanup {
public:
    explicit QuenlithUserStorageCleanupService(platform::layout::Layout layout) : layout_(std::move(layout)) {}
    PolicyLifecycleResult<void> run(Scope scope, const std::filesystem::path& home) const override;
    PolicyLifecycleResult<void> check(const std::filesystem::path& home) const override;
    PolicyLifecycleResult<void> runDockCleanup() const override { return {}; }

private:
    platform::layout::Layout layout_;
};

} // namespace quenlith::lifecycle
