#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "guardian_system.hpp"

namespace quenlith::testing::guardian::sweep {

// One lifecycle operation of the sweep, as the driver names it.
struct SweepOperation {
    const char* name;
    const char* operation; // "install", "update", ...
    bool product = false;  // the package carries the application and the runtime agent
    const char* scope = "-"; // a removal's scope
};

// Everything a lifecycle run may change, by digest.
struct SweepState {
    std::optional<std::string> daemon, plist, primary, mirror, application, runtime;
    bool loaded = false;
    friend bool operator==(const SweepState&, const SweepState&) = default;
};
std::string describe(const SweepState& state);
inline void PrintTo(const SweepState& state, std::ostream* out) { *out << describe(state); }

// How one driver run ended.
struct DriverEnd {
    bool killed = false; // ended by SIGKILL
    int status = -1;     // the exit status otherwise
    std::chrono::milliseconds took{0};
};

// A Guardian system in the state before `operation` (the real daemon under the supervisor, its job
// loaded unless the operation is a first install), the package's resources, and the driver that runs
// the operation in processes of its own. Removed again with the object.
class SweepTrial {
public:
    explicit SweepTrial(const SweepOperation& operation);
    ~SweepTrial();

    // Runs the driver ("run" or "recover"): killed by itself right after its `killAt`-th journal
    // write (0: never), or by this process after `killAfter`, whichever comes first. Its process group
    // is gone when this returns.
    DriverEnd drive(const std::string& mode, int killAt = 0,
                    std::optional<std::chrono::milliseconds> killAfter = std::nullopt);
    // The driver runs that follow are killed when they are about to tell the authority `phase` ("" never).
    void killBeforeTelling(std::string phase) { killBeforeTelling_ = std::move(phase); }

    SweepState state() const;
    // A transaction or staging folder is left.
    bool leftovers() const;
    // Temporaries of the transaction's writes left in the folders it writes to.
    std::vector<std::string> strayTemporaries() const;
    // The daemon's store holds a maintenance lease in cleanup_authorized (or one it cannot read): a
    // ticket whose clean-up was authorised has not ended yet.
    bool cleanupLeaseLeft() const;
    // Starts the daemon's job if it is not running (a daemon that starts settles its maintenance state).
    void kickDaemon() const;
    // The calls the maintenance authority received, and the journal writes of every run so far.
    std::vector<std::string> authorityCalls() const;
    std::vector<std::string> journalWrites() const;
    std::string driverErrors() const;
    std::string supervisorLog() const { return system_->supervisorLog(); }

private:
    SweepOperation operation_;
    std::unique_ptr<GuardianSystem> system_;
    std::filesystem::path resources_;
    std::filesystem::path logs_;
    std::string killBeforeTelling_;
};

} // namespace quenlith::testing::guardian::sweep
