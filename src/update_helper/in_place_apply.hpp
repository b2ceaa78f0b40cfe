#pragma once

#include <charconv>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "policy_shared/protocol/policy_status_messages.hpp"
#include "storage/quenlith_protection_components.hpp"
#include "update_helper/apply_failure.hpp"
#include "update_helper/application_swap.hpp"
#include "update_helper/apply_watch.hpp"
#include "update_helper/candidate_verification.hpp"
#include "update_helper/parent_identity.hpp"
#include "update_helper/policy_update_lease_client.hpp"

namespace quenlith::update_helper {

// The installed application, by its canonical path (the Layout maps it).
inline constexpr std::string_view installedApplication = "/Applications/Quenlith.app";

// What the apply mode uses of the machine; `standard` is the product's, tests change parts of it.
struct ApplyServices {
    HelperContext context;
    PolicyUpdateLeaseClient::ConnectionFactory daemonConnection;
    // The update-signing keys manifests must verify with.
    std::map<std::string, std::string> updateKeys;
    // The continuous clock (the daemon's deadline clock) in nanoseconds; none when unreadable.
    std::function<std::optional<std::uint64_t>()> continuousNanoseconds;
    // Writes the handshake line to standard output.
    std::function<void()> writeReady;
    // Reports on standard error what went wrong in a run that still ends well.
    std::function<void(const std::string&)> writeNotice;
    // Starts the run's watch (ApplyWatch) just before the application is asked to quit; none: the run
    // has none (a test that runs the mode in its own process).
    std::function<HelperResult<ApplyWatch>(const ParentIdentity&)> startWatch;

    // The Layout of this process's environment, this process's user, the production limits, the
    // built-in pin and update key, the daemon's verified connection, the boot clock, and a watch that
    // is this program started again.
    static ApplyServices standard();
    // The same under `layout`, without a watch.
    static ApplyServices standard(platform::layout::Layout layout);
};

// A decimal argument: digits only, no sign, within T.
template <class T>
std::optional<T> decimalArgument(const std::string& text) {
    T value{};
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Below this much room left on its file system, a staging step that failed is taken to have failed
// for want of room.
inline constexpr std::uint64_t fullDiskReserve = 4 * 1024 * 1024;
// `failure` of a staging step in `folder`, or "not enough disk space to stage the update in <folder>
// (<n> KB free)" when the folder's file system has less than fullDiskReserve left.
ApplyFailure namingAFullDisk(const std::filesystem::path& folder, ApplyFailure failure);

// The lease client's waits under `limits`.
inline PolicyUpdateLeaseClient::Timing leaseTiming(const HelperLimits& limits) {
    return PolicyUpdateLeaseClient::Timing{limits.daemonCall, limits.daemonBusy};
}

// The installed protection service runs the candidate's components, idle: the status is "ok" with the
// descriptor's build and phase "idle", the installed service is authentic, and the installed daemon
// and launchd definition have the descriptor's digests. Failing to open or hash either file is an
// error, not a false answer.
HelperResult<bool> installedComponentsMatch(const storage::QuenlithProtectionComponentsDescriptor& descriptor,
                                            const policy::PolicyStatusResponseV1& status,
                                            const platform::layout::Layout& layout);

// Waits, looking every poll interval, until the parent is gone or changed; past the limit
// "application did not exit before the update deadline".
HelperResult<void> waitForExit(const ParentIdentity& parent, const HelperLimits& limits);

// The application at `target` is the build `build` (and, when given, has the code directory hash
// `cdhash`), passes strict verification and registers with the desktop: how a bundle is checked once
// it is in place, after a swap and after a swap back.
bool verifiesInPlace(const std::filesystem::path& target, std::int64_t build, const std::optional<std::string>& cdhash,
                     const HelperContext& context);

// The in-place apply mode: `arguments` is the whole argument list ("<program> --apply archive
// manifest target uid pid"). Returns only after a completed update.
HelperResult<void> apply(const std::vector<std::string>& arguments, const ApplyServices& services);

} // namespace quenlith::update_helper
