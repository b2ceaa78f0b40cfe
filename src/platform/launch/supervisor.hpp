#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/socket_file.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/launch/domain_target.hpp"
#include "platform/launch/job_definition.hpp"
#include "platform/launch/service_manager.hpp"
#include "platform/layout/layout.hpp"
#include "platform/log/logger.hpp"
#include "platform/proc/child_process.hpp"

namespace quenlith::platform::launch {

// The service manager for hosts without systemd. One process, one thread, one poll loop:
// - at start it loads every property list of the LaunchDaemons folder into the system domain, and the
//   LaunchAgents folder into a user's gui domain the first time that domain is used;
// - it holds the listening socket of each job's "MachServices" (system: Layout::serviceSocket, gui:
//   Layout::userServiceSocket) and starts the job on the first connection, handing the sockets over
//   as fds 3... with LISTEN_FDS, LISTEN_PID and LISTEN_FDNAMES; when the job exits it listens again,
//   so the next connection starts it anew: at once after a clean exit (status 0, as an on-demand
//   daemon ends when idle; no sooner than 1 s after the last start), and no sooner than
//   "ThrottleInterval" after the last start when the job crashed or failed (a program failing at start
//   is not restarted in a loop);
// - system jobs run as "UserName"/"GroupName" when the supervisor is root (as the supervisor's own
//   user otherwise), gui jobs as their user, with groups from the password database;
// - it answers launchctl's verbs over its control socket with launchctl's exit statuses;
// - it writes one key=value line per event ("event=job_started label=... pid=...").
// Everything lives under the Layout's root, so tests run it unprivileged in a temporary root.
class Supervisor {
public:
    explicit Supervisor(layout::Layout layout, std::shared_ptr<log::Sink> sink = log::systemSink());
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Opens the control socket and loads the LaunchDaemons folder. Fails when the control socket
    // cannot be made or another supervisor already answers on it.
    std::expected<void, std::string> start();

    // Serves until SIGTERM, SIGINT or SIGHUP, then stops every job (SIGTERM, SIGKILL after its exit
    // time-out, at most 5 s in all), removes the sockets and returns the exit status 0.
    int run();

    // A socket the supervisor listens on, and how its file is taken away again: by its identity,
    // through the folder it was made in (a user's folder may have changed by then).
    struct Listener {
        std::string name;
        fs::UniqueFd fd;
        std::filesystem::path path;
        fs::UniqueFd folder;
        std::string fileName;
        fs::SocketFileIdentity identity;
    };

private:
    using Clock = std::chrono::steady_clock;

    struct Job {
        DomainTarget domain;
        JobDefinition definition;
        std::filesystem::path plistPath;
        std::vector<Listener> listeners;
        std::optional<proc::Child> process;
        std::optional<Clock::time_point> lastStart;
        bool lastExitClean = false;               // the last run ended with status 0
        std::optional<Clock::time_point> startAt; // a throttled start on demand
        std::optional<Clock::time_point> killAt;  // SIGKILL when still running then
        bool unloading = false;                   // bootout: unload once the process is gone
        bool restartAfterExit = false;            // kickstart -k
        std::vector<int> waiters;                 // control connections answered when the process is gone
    };

    struct Connection {
        fs::UniqueFd fd;
        uid_t peerUID = 0;
        pid_t peerPID = 0;
        std::string input;
        std::string output;
        bool answered = false;
        Clock::time_point openedAt;
    };

    // Control requests.
    void acceptControlConnection();
    void readConnection(int id);
    void writeConnection(int id);
    void answer(int id, const LaunchctlResult& result);
    void handleRequest(int id, const struct ControlRequest& request);
    LaunchctlResult print(const DomainTarget& target);
    LaunchctlResult bootstrap(const DomainTarget& domain, const std::filesystem::path& plist);
    // Returns no value when the answer is deferred until the job's process is gone.
    std::optional<LaunchctlResult> kickstart(int id, const DomainTarget& service, bool killRunning);
    std::optional<LaunchctlResult> bootout(int id, const DomainTarget& service);

    // Jobs.
    void loadFolder(const DomainTarget& domain, const std::filesystem::path& folder);
    void ensureGuiDomain(uid_t uid);
    int startJob(Job& job, const char* reason);
    void stopJob(Job& job);
    void jobExited(const std::string& key);
    void unload(const std::string& key);
    std::expected<std::vector<Listener>, int> openListeners(const DomainTarget& domain, const JobDefinition& job);
    std::filesystem::path resolveJobPath(const std::string& path) const;
    void tick(Clock::time_point now);
    void shutdown();

    std::string describe(const Job& job) const;

    layout::Layout layout_;
    log::Logger logger_;
    std::optional<Listener> control_;
    fs::UniqueFd signals_;
    std::map<std::string, Job> jobs_; // by service target text
    std::map<int, Connection> connections_;
    std::vector<uid_t> knownGuiDomains_;
    std::vector<std::string> passedEnvironment_; // QUENLITH_* of the supervisor's own environment
    int nextConnection_ = 1;
};

} // namespace quenlith::platform::launch
