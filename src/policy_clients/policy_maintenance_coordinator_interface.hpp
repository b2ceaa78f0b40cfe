#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"
#include "policy_shared/protocol/policy_maintenance_lease.hpp"

namespace quenlith::clients {

// What the user asked to remove, from a removal request's body.
enum class QuenlithRemovalSelection { data, installation, all };

// The request body (at most 256 bytes, read with the strict JSON reader) must be an object whose only
// key is "scope" with the value "data", "installation" or "all"; no value otherwise.
std::optional<QuenlithRemovalSelection> removalSelection(std::string_view requestBody);

// How a removal ended, as the backend answers it.
struct QuenlithRemovalResult {
    enum class Kind { accepted, cancelled, error };
    Kind kind = Kind::accepted;
    std::string message; // the error's text

    static QuenlithRemovalResult accepted() { return {Kind::accepted, {}}; }
    static QuenlithRemovalResult cancelled() { return {Kind::cancelled, {}}; }
    static QuenlithRemovalResult failed(std::string message) { return {Kind::error, std::move(message)}; }

    // {"status": "accepted"}, {"status": "cancelled", "message": "Removal cancelled."} or
    // {"status": "error", "message": text}.
    platform::json::Value body() const;
    // 200 for accepted and cancelled, 409 for an error.
    int httpStatus() const { return kind == Kind::error ? 409 : 200; }

    friend bool operator==(const QuenlithRemovalResult&, const QuenlithRemovalResult&) = default;
};

// The application's maintenance coordinator: protection readiness, repair and removal, and the gate
// that keeps maintenance and a session start apart. The maintenance side implements it; the backend
// and the session manager call it. Members the original runs asynchronously block the calling thread.
class PolicyMaintenanceCoordinatorInterface {
public:
    virtual ~PolicyMaintenanceCoordinatorInterface() = default;

    // True, counting one more session start in flight, only when no maintenance operation, product
    // installation or other session start is in flight and the state store is not frozen for data
    // removal; otherwise false and nothing counted.
    virtual bool beginSessionStart() = 0;
    virtual void endSessionStart() = 0;

    // Re-reads the daemon status, the launchd definition, the background-item state and the installed
    // footprint and rebuilds the readiness.
    virtual void refresh() = 0;

    // The cached readiness object ("readiness", "message", "installed", "service_build",
    // "session_phase", "locked", "remaining_ms", "can_remove", "can_cancel", "in_flight",
    // "operation_state").
    virtual platform::json::Value readiness() = 0;

    // Refreshes, then: false while "locked" is true; true when ready; otherwise whether a repair or
    // installation of the protection service was started.
    virtual bool ensureCurrent() = 0;

    // Asks the user to confirm, then removes as asked.
    virtual QuenlithRemovalResult remove(std::optional<policy::PolicyProductScope> scope, bool removingData) = 0;
    // data: (no scope, removing data); installation: (productRemove, keeping data); all: (productErase,
    // removing data).
    QuenlithRemovalResult remove(QuenlithRemovalSelection selection);

    // Runs `change` under the coordinator's lock only while no session start, maintenance operation or
    // product installation is in flight, and answers its result; otherwise false without running it.
    virtual bool changeIdleSessionOptions(const std::function<bool()>& change) = 0;

    // Admits and prepares the installation of a verified product package before the update helper
    // runs it (`fromSetup`: the call comes from the repair `ensureCurrent()` started). On success the
    // installation stays admitted and the caller may start the helper; on failure the error's text,
    // already recorded, and the caller must not start it. Blocks until decided.
    virtual std::expected<void, std::string> prepareProductPackage(const std::filesystem::path& package,
                                                                   bool fromSetup) = 0;
    // Ends an installation `prepareProductPackage` admitted, recording `message`; nothing otherwise.
    virtual void productInstallationFailed(const std::string& message) = 0;
};

// The application's update manager. The maintenance side implements it.
class UpdateManager {
public:
    virtual ~UpdateManager() = default;

    // Runs a user-requested update check and returns when it has run.
    virtual void checkNow() = 0;
    // Starts downloading the available update and returns at once.
    virtual void startDownload() = 0;
    // Verifies and starts installing the staged update; blocks until that is decided. A status object.
    virtual platform::json::Value applyStagedUpdate() = 0;
    // The status object for the interface ("state", "latest_version", "latest_build", "progress", ...).
    virtual platform::json::Value statusDict() = 0;
    // {"bytes_done", "bytes_total", "fraction"}.
    virtual platform::json::Value progressDict() = 0;
    // Starts observing the in-process notification of a new release and checks again when it comes.
    virtual void startLiveUpdates() = 0;
    // Unless frozen for data removal or a launch check is pending, runs one update check on the
    // update queue.
    virtual void checkOnLaunch() = 0;
};

} // namespace quenlith::clients
