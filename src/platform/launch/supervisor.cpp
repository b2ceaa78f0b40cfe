/*
 * Loads job definitions into domains, holds each job's listening sockets, starts a job's process
 * when a client connects, and answers control requests. start() must succeed before run(), whose
 * single-threaded poll loop drives all later work. A request passes from acceptControlConnection()
 * through readConnection() and handleRequest() to one verb, and its result goes back through
 * answer() and writeConnection(). Jobs and connections refer to each other only by map key and by
 * id, looked up again at each use, because either may be gone while the other still waits.
 */
#include "platform/launch/supervisor.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fs/io.hpp"
#include "platform/fs/socket_file.hpp"
#include "platform/launch/definition_file.hpp"
#include "platform/launch/launchctl_status.hpp"
#include "platform/launch/supervisor_protocol.hpp"

extern "C" char** environ;

namespace quenlith::platform::launch {
namespace {

// Applies only until a connection has delivered its request; tick() compares it with the time the
// connection was accepted.
constexpr auto kConnectionTimeLimit = std::chrono::seconds(10);
// Spaces the retries of a start on demand that failed before a process existed; the throttle
// interval covers processes that started and then ended.
constexpr auto kFailedStartRetry = std::chrono::seconds(1);
// The least time between two starts of a job whose last run ended cleanly: a job that exits with
// status 0 at once, without taking its clients in, is started once a second at most.
constexpr auto kCleanRestartSpacing = std::chrono::seconds(1);
// Connections waiting for a deferred answer count towards this limit too.
constexpr int kMaximumConnections = 64;

LaunchctlResult kickstartFailed(int error) {
    return LaunchctlResult{error, "", "Could not kickstart service: " + launchctlErrorText(error) + "\n"};
}

// A listening Unix socket named `name` inside the open folder `dirfd`, whose file appears only once it
// accepts (so a client that finds it is never refused). A socket file left behind by a process that
// no longer listens is replaced; one that still answers is refused (EADDRINUSE), and anything that is
// not an earlier socket of this user is refused and left as it is.
// The socket is made through the folder's descriptor, so the folder's path may be of any length; the
// folder (a dup of `dirfd`) and the file's identity are kept for taking the file away again.
std::expected<Supervisor::Listener, int> listenIn(int dirfd, const std::string& name) {
    fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return std::unexpected(errno);
    }
    // The socket is connectable by whoever may enter its folder; the folder decides who that is.
    fs::SocketFileOptions options;
    options.mode = 0666;
    options.backlog = SOMAXCONN;
    options.refuseListening = true;
    const auto bound = fs::listenAtSocketFile(fd.get(), dirfd, name, options);
    if (!bound) {
        return std::unexpected(bound.error());
    }
    // The listener needs a descriptor of its own because callers close theirs when they return. If
    // the dup fails, no Listener will exist to take the new file away, so it is removed here, with
    // errno saved first because the removal may change it.
    fs::UniqueFd folder(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (!folder) {
        const int error = errno;
        fs::removeSocketFile(dirfd, name, *bound);
        return std::unexpected(error);
    }
    // The service name and the full path stay empty here; the caller fills in what it has. Only
    // the file name within the folder matters for removal, the path serves logs and print.
    return Supervisor::Listener{{}, std::move(fd), {}, std::move(folder), name, *bound};
}

void removeListenerFile(const Supervisor::Listener& listener) {
    if (listener.folder) {
        fs::removeSocketFile(listener.folder.get(), listener.fileName, listener.identity);
    }
}

// The lookup returns 0 with a null result when the name is unknown, so both are tested. The
// database is asked first: a real group called wheel keeps its own id, and only without one does
// the name fall back to 0.
std::optional<gid_t> groupNamed(const std::string& name) {
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->gr_gid;
    }
    // The administrators' group of the product's original platform is root's group here.
    if (name == "wheel") {
        return 0;
    }
    return std::nullopt;
}

std::optional<uid_t> userNamed(const std::string& name) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->pw_uid;
    }
    return std::nullopt;
}

// Whole milliseconds, cut off rather than rounded: 1.9996 s becomes 1999.
std::string durationText(std::chrono::steady_clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

} // namespace

Supervisor::Supervisor(layout::Layout layout, std::shared_ptr<log::Sink> sink)
    : layout_(std::move(layout)), logger_("com.quenlith.guardian", "supervisor", std::move(sink)) {
    // Kept as complete NAME=value strings, so startJob() can append them unchanged to the
    // environment of every job.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::string_view(*e).starts_with("QUENLITH_")) {
            passedEnvironment_.emplace_back(*e);
        }
    }
}

Supervisor::~Supervisor() = default;

std::filesystem::path Supervisor::resolveJobPath(const std::string& path) const {
    return resolveDefinitionPath(layout_, path);
}

// The control socket comes first: when another supervisor already answers on it, this one fails
// here, before it has loaded a job or touched a service socket.
std::expected<void, std::string> Supervisor::start() {
    const auto path = supervisorSocket(layout_);
    auto folder = openSocketFolder(path.parent_path(), 0755, geteuid(), getegid());
    if (!folder) {
        return std::unexpected("control folder " + path.parent_path().string() + ": " +
                               launchctlErrorText(folder.error()));
    }
    // The control socket alone is made non-blocking, because acceptControlConnection() accepts
    // until the call fails and would otherwise hang the loop. Service sockets keep their mode; the
    // supervisor only polls them and leaves accepting to the job.
    auto socket = listenIn(folder->get(), path.filename().string());
    if (!socket) {
        return std::unexpected("control socket " + path.string() + ": " + launchctlErrorText(socket.error()));
    }
    ::fcntl(socket->fd.get(), F_SETFL, O_NONBLOCK);
    socket->path = path;
    control_ = std::move(*socket);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    // The signals must be blocked before they can be read from the signalfd; unblocked, their
    // default action would end the process without shutdown() having run.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals_) {
        return std::unexpected(std::string("signalfd: ") + std::strerror(errno));
    }
    logger_.info("event=started root=" + layout_.root().string() + " control=" + path.string() +
                 " uid=" + std::to_string(geteuid()));
    loadFolder(DomainTarget{}, layout_.resolve("/Library/LaunchDaemons"));
    return {};
}

// A folder that is missing or unreadable yields no jobs and no error. A definition that cannot be
// loaded is logged and the rest still load.
void Supervisor::loadFolder(const DomainTarget& domain, const std::filesystem::path& folder) {
    std::error_code ec;
    std::vector<std::filesystem::path> plists;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        if (it->path().extension() == ".plist") {
            plists.push_back(it->path());
        }
    }
    // Directory order is arbitrary, so sorting makes the outcome repeatable: if a.plist and
    // b.plist carry the same label, a.plist is loaded and b.plist is refused as already loaded.
    std::sort(plists.begin(), plists.end());
    for (const auto& plist : plists) {
        const auto result = bootstrap(domain, plist);
        if (result.status != 0) {
            logger_.error("event=load_failed domain=" + domain.text() + " path=" + plist.string() +
                          " status=" + std::to_string(result.status));
        }
    }
}

void Supervisor::ensureGuiDomain(uid_t uid) {
    if (std::find(knownGuiDomains_.begin(), knownGuiDomains_.end(), uid) != knownGuiDomains_.end()) {
        return;
    }
    // Noted before loading, and never taken back, so the folder is read once per user: a job
    // removed by bootout does not reappear with the next request for that domain.
    knownGuiDomains_.push_back(uid);
    loadFolder(DomainTarget{DomainTarget::Domain::gui, uid, {}}, layout_.resolve("/Library/LaunchAgents"));
}

// Opens all of a job's sockets or none: when one fails, the files of those already made are
// removed and their descriptors close with the vector. A job without service names gets an empty
// list, and nothing but a kickstart will start it.
std::expected<std::vector<Supervisor::Listener>, int> Supervisor::openListeners(const DomainTarget& domain,
                                                                             const JobDefinition& job) {
    std::vector<Listener> listeners;
    if (job.machServices.empty()) {
        return listeners;
    }
    std::expected<fs::UniqueFd, int> folder = std::unexpected(EINVAL);
    if (domain.domain == DomainTarget::Domain::system) {
        // Every system socket lies in the same folder, so the name passed here is a placeholder
        // and only the parent path is used.
        folder = openSocketFolder(layout_.serviceSocket("x").parent_path(), 0755, geteuid(), getegid());
    } else {
        const auto identity = proc::identityOfUser(domain.uid);
        if (!identity) {
            return std::unexpected(EINVAL);
        }
        // Without root the supervisor cannot act for somebody else, so it serves only the gui
        // domain of its own user.
        if (geteuid() != 0 && geteuid() != domain.uid) {
            return std::unexpected(EPERM);
        }
        folder = openUserSocketFolder(layout_, domain.uid, identity->gid);
    }
    if (!folder) {
        return std::unexpected(folder.error());
    }
    for (const auto& name : job.machServices) {
        const auto path = domain.domain == DomainTarget::Domain::system ? layout_.serviceSocket(name)
                                                                        : layout_.userServiceSocket(domain.uid, name);
        auto listener = listenIn(folder->get(), path.filename().string());
        if (!listener) {
            for (const auto& l : listeners) {
                removeListenerFile(l);
            }
            return std::unexpected(listener.error());
        }
        listener->name = name;
        listener->path = path;
        listeners.push_back(std::move(*listener));
    }
    return listeners;
}

// Reads the definition, opens its sockets and only then adds the job, so a failure at any step
// leaves jobs_ as it was. No process is started here; that waits for a connection or a kickstart.
LaunchctlResult Supervisor::bootstrap(const DomainTarget& domain, const std::filesystem::path& requestedPath) {
    const auto path = resolveJobPath(requestedPath.string());
    auto failed = [&](int status, const std::string& why) {
        logger_.error("event=bootstrap_failed domain=" + domain.text() + " path=" + path.string() +
                      " status=" + std::to_string(status) + " reason=" + why);
        return verbFailed("Bootstrap", status);
    };
    auto job = readDefinitionFile(path, geteuid());
    if (!job) {
        return failed(job.error(), "definition");
    }
    // The key is the domain plus the label from the file, so the same label may be loaded once in
    // each domain. The duplicate check precedes openListeners() so that the sockets of the job
    // already loaded are not involved.
    DomainTarget service = domain;
    service.label = job->label;
    if (jobs_.contains(service.text())) {
        return failed(launchctl_status::ioError, "already_loaded");
    }
    auto listeners = openListeners(domain, *job);
    if (!listeners) {
        return failed(listeners.error(), "sockets");
    }
    Job entry{.domain = domain,
              .definition = std::move(*job),
              .plistPath = path,
              .listeners = std::move(*listeners),
              .process = std::nullopt,
              .lastStart = std::nullopt,
              .lastExitClean = false,
              .startAt = std::nullopt,
              .killAt = std::nullopt,
              .unloading = false,
              .restartAfterExit = false,
              .waiters = {}};
    std::string services;
    for (const auto& l : entry.listeners) {
        services += (services.empty() ? "" : ",") + l.path.string();
    }
    logger_.info("event=job_loaded target=" + service.text() + " path=" + path.string() +
                 " sockets=" + (services.empty() ? "none" : services));
    jobs_.emplace(service.text(), std::move(entry));
    return LaunchctlResult{};
}

// Returns 0 or an errno value, and leaves job.process empty on failure. The start time is recorded
// and a pending start dropped before anything can fail, so a failed attempt counts for the
// throttle too, and a caller that wants a retry must set startAt again afterwards.
int Supervisor::startJob(Job& job, const char* reason) {
    DomainTarget service = job.domain;
    service.label = job.definition.label;
    const auto now = Clock::now();
    job.lastStart = now;
    job.startAt.reset();

    proc::ChildOptions options;
    options.environment = proc::toolEnvironment();
    options.environment->insert(options.environment->end(), passedEnvironment_.begin(), passedEnvironment_.end());
    options.output = proc::ChildOutput::inherit;
    options.newSession = true;
    options.workingDirectory = "/";
    // Descriptors and names are parallel lists, so the order must match for the job to tell its
    // sockets apart. The job's listeners keep owning the descriptors: they stay open here, and
    // clients can queue on them between two runs.
    for (const auto& l : job.listeners) {
        options.passedDescriptors.push_back(l.fd.get());
        options.listenNames.push_back(l.name);
    }
    options.listenEnvironment = !job.listeners.empty();

    int error = 0;
    // A root supervisor switches to the domain's user, one already running as that user needs no
    // switch, and for another user the start is refused with EPERM.
    if (job.domain.domain == DomainTarget::Domain::gui) {
        auto identity = proc::identityOfUser(job.domain.uid);
        if (!identity) {
            error = EINVAL;
        } else if (geteuid() == 0) {
            options.identity = *identity;
        } else if (geteuid() != job.domain.uid) {
            error = EPERM;
        }
        // If the password entry cannot be read at this point, the job still starts, only without
        // these three variables.
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (error == 0 && getpwuid_r(job.domain.uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
            options.environment->push_back(std::string("HOME=") + found->pw_dir);
            options.environment->push_back(std::string("USER=") + found->pw_name);
            options.environment->push_back(std::string("LOGNAME=") + found->pw_name);
        }
    } else if (geteuid() == 0 && (job.definition.userName || job.definition.groupName)) {
        // Only a root supervisor looks at the two names. A group without a user means uid 0 with
        // that group. A name that cannot be resolved fails the start with EINVAL instead of
        // letting the job run as root.
        const auto uid = job.definition.userName ? userNamed(*job.definition.userName) : std::optional<uid_t>(0);
        auto identity = uid ? proc::identityOfUser(*uid) : std::unexpected(std::string("no user"));
        if (!identity) {
            error = EINVAL;
        } else {
            if (job.definition.groupName) {
                const auto gid = groupNamed(*job.definition.groupName);
                if (!gid) {
                    error = EINVAL;
                } else {
                    // Replaces only the primary group; the rest of the identity remains the one
                    // looked up for the user.
                    identity->gid = *gid;
                }
            }
            options.identity = *identity;
        }
    }
    if (error == 0) {
        const auto executable = resolveJobPath(job.definition.executable());
        auto child = proc::spawnChild(executable, job.definition.arguments(), options);
        if (child) {
            logger_.info("event=job_started target=" + service.text() + " pid=" + std::to_string(child->pid()) +
                         " uid=" + std::to_string(options.identity ? options.identity->uid : geteuid()) +
                         " reason=" + reason);
            job.process = std::move(*child);
            return 0;
        }
        error = child.error();
    }
    logger_.error("event=job_start_failed target=" + service.text() + " errno=" + std::to_string(error) +
                  " reason=" + reason);
    return error;
}

// Asks the process to end and sets the time at which tick() kills it. killAt doubles as the mark
// that a stop is under way, so a second request neither repeats SIGTERM nor moves the deadline.
// With an exit time-out of 20, a stop at t=100 is followed by SIGKILL at t=120, however many
// requests come between.
void Supervisor::stopJob(Job& job) {
    if (!job.process || job.killAt) {
        return;
    }
    job.process->signal(SIGTERM);
    job.killAt = Clock::now() + std::chrono::seconds(job.definition.exitTimeOut);
}

// The key must not be a reference to the map's own key, since it is still used after the erase.
// Callers pass the watch's copy or a temporary.
void Supervisor::unload(const std::string& key) {
    auto it = jobs_.find(key);
    if (it == jobs_.end()) {
        return;
    }
    for (const auto& l : it->second.listeners) {
        removeListenerFile(l);
    }
    // Taken out before the erase destroys the job. Answering comes last, so a client that hears of
    // success finds the job gone and its socket files removed.
    const auto waiters = std::move(it->second.waiters);
    jobs_.erase(it);
    logger_.info("event=job_unloaded target=" + key);
    for (int id : waiters) {
        answer(id, LaunchctlResult{});
    }
}

// Requires that the job is in the map and that its process has ended. What happens next depends on
// the flags: unloading wins over a pending restart, and with neither set the job goes idle until
// the next demand.
void Supervisor::jobExited(const std::string& key) {
    auto& job = jobs_.at(key);
    // Exit status and pid are read first because the reset destroys the child object. Clearing
    // killAt matters as well: left set, it would make stopJob() ignore the next run.
    const auto exit = job.process->exit();
    const pid_t pid = job.process->pid();
    job.process.reset();
    job.killAt.reset();
    // Exit status 0 alone is clean, even after SIGTERM. Status 1, death by a signal or an unknown
    // end is not, and brings the full throttle interval into play.
    job.lastExitClean = exit && exit->exited && exit->status == 0;
    std::string how = "status=unknown";
    if (exit) {
        how = exit->exited ? "status=" + std::to_string(exit->status) : "signal=" + std::to_string(exit->signal);
    }
    const auto ran = job.lastStart ? Clock::now() - *job.lastStart : Clock::duration{};
    logger_.info("event=job_exited target=" + key + " pid=" + std::to_string(pid) + " " + how +
                 " ran_ms=" + durationText(ran));
    if (job.unloading) {
        unload(key);
        return;
    }
    if (job.restartAfterExit) {
        job.restartAfterExit = false;
        const int error = startJob(job, "kickstart");
        // Moved out and cleared so that the end of the new process does not answer the same
        // clients again. One restart answers every kickstart that was waiting for it.
        const auto waiters = std::move(job.waiters);
        job.waiters.clear();
        for (int id : waiters) {
            answer(id, error == 0 ? LaunchctlResult{} : kickstartFailed(error));
        }
        return;
    }
    // Nothing has to be re-armed: with the process gone, the next round of run() polls the job's
    // sockets again.
    if (!job.listeners.empty()) {
        logger_.info("event=listening target=" + key);
    }
}

std::string Supervisor::describe(const Job& job) const {
    DomainTarget service = job.domain;
    service.label = job.definition.label;
    std::string out = service.text() + " = {\n";
    out += "\tactive count = " + std::string(job.process ? "1" : "0") + "\n";
    out += "\tpath = " + job.plistPath.string() + "\n";
    out += "\tstate = " + std::string(job.process ? "running" : "not running") + "\n\n";
    // As the job's process gets them: its program where this machine has it, then its arguments.
    const auto program = resolveJobPath(job.definition.executable()).string();
    out += "\tprogram = " + program + "\n";
    out += "\targuments = {\n\t\t" + program + "\n";
    for (const auto& a : job.definition.arguments()) {
        out += "\t\t" + a + "\n";
    }
    out += "\t}\n\n";
    if (!job.listeners.empty()) {
        out += "\tendpoints = {\n";
        for (const auto& l : job.listeners) {
            out += "\t\t\"" + l.name + "\" = " + l.path.string() + "\n";
        }
        out += "\t}\n\n";
    }
    if (job.process) {
        out += "\tpid = " + std::to_string(job.process->pid()) + "\n";
    }
    out += "}\n";
    return out;
}

// For a service target this describes the one job; for a domain it lists that domain's jobs with
// their pids, 0 standing for a job that is not running.
LaunchctlResult Supervisor::print(const DomainTarget& target) {
    if (target.isService()) {
        const auto it = jobs_.find(target.text());
        if (it == jobs_.end()) {
            return serviceNotFound(target);
        }
        return LaunchctlResult{0, describe(it->second), ""};
    }
    std::string out = target.text() + " = {\n\tservices = {\n";
    for (const auto& [key, job] : jobs_) {
        // A job's domain carries no label, so it equals a bare domain target and nothing from
        // another user's domain is listed.
        if (job.domain == target) {
            out += "\t\t" + (job.process ? std::to_string(job.process->pid()) : std::string("0")) + "\t" +
                   job.definition.label + "\n";
        }
    }
    out += "\t}\n}\n";
    return LaunchctlResult{0, out, ""};
}

std::optional<LaunchctlResult> Supervisor::kickstart(int id, const DomainTarget& service, bool killRunning) {
    const auto it = jobs_.find(service.text());
    // A job on its way out counts as not found, so a kickstart cannot bring it back while a
    // bootout waits.
    if (it == jobs_.end() || it->second.unloading) {
        return serviceNotFound(service);
    }
    Job& job = it->second;
    if (job.process) {
        // Without the kill option a running job is already what the client asked for, so this
        // succeeds and changes nothing.
        if (!killRunning) {
            return LaunchctlResult{};
        }
        // The rest happens in jobExited(): it starts the job again and answers this client with
        // the result of that start.
        job.restartAfterExit = true;
        job.waiters.push_back(id);
        stopJob(job);
        return std::nullopt;
    }
    const int error = startJob(job, "kickstart");
    if (error != 0) {
        return kickstartFailed(error);
    }
    return LaunchctlResult{};
}

// An idle job is unloaded at once. A running one is only marked, and jobExited() unloads it;
// further bootouts in the meantime join the waiters and are answered together.
std::optional<LaunchctlResult> Supervisor::bootout(int id, const DomainTarget& service) {
    const auto it = jobs_.find(service.text());
    if (it == jobs_.end()) {
        return verbFailed("Boot-out", launchctl_status::noSuchProcess);
    }
    Job& job = it->second;
    if (!job.process) {
        unload(service.text());
        return LaunchctlResult{};
    }
    job.unloading = true;
    job.waiters.push_back(id);
    stopJob(job);
    return std::nullopt;
}

// Checks come in order: target, permission, existence of the gui domain, verb. The connection
// reference must not be used after answer(), which may erase the connection.
void Supervisor::handleRequest(int id, const ControlRequest& request) {
    const Connection& connection = connections_.at(id);
    const auto target = parseDomainTarget(request.target);
    if (!target) {
        answer(id, LaunchctlResult{launchctl_status::usage, "", "Unrecognized target specifier.\n"});
        return;
    }
    // Anyone may look; changing a domain takes root, the supervisor's own user, or the gui domain's user.
    const bool mutates = request.verb != "print";
    const bool privileged = connection.peerUID == 0 || connection.peerUID == geteuid();
    // A user may change their own gui domain and no other: a peer with uid 1001 may kickstart a
    // job of gui user 1001, but is refused for user 1002 and for the system domain.
    const bool owner = target->domain == DomainTarget::Domain::gui && target->uid == connection.peerUID;
    logger_.info("event=request verb=" + request.verb + " target=" + target->text() +
                 " peer_uid=" + std::to_string(connection.peerUID) + " peer_pid=" + std::to_string(connection.peerPID));
    if (mutates && !privileged && !owner) {
        answer(id, LaunchctlResult{launchctl_status::notPermitted, "", "Operation not permitted\n"});
        return;
    }
    if (target->domain == DomainTarget::Domain::gui) {
        if (!guiDomainExists(layout_, target->uid)) {
            answer(id, domainNotFound(*target));
            return;
        }
        // Done before the verb runs, so that even the first request for a user's domain finds its
        // agents loaded.
        ensureGuiDomain(target->uid);
    }
    std::optional<LaunchctlResult> result;
    if (request.verb == "print") {
        result = print(*target);
    } else if (request.verb == "bootstrap" && !target->isService() && !request.plist.empty()) {
        result = bootstrap(*target, request.plist);
    } else if (request.verb == "kickstart" && target->isService()) {
        result = kickstart(id, *target, request.killRunning);
    } else if (request.verb == "bootout" && target->isService()) {
        result = bootout(id, *target);
    } else {
        result = LaunchctlResult{launchctl_status::usage, "", "Unrecognized request.\n"};
    }
    // An empty result means the id now sits in a job's waiters and the answer follows when the
    // process has ended.
    if (result) {
        answer(id, *result);
    }
}

// Takes every waiting connection in one go and stops when accept4 has none left.
void Supervisor::acceptControlConnection() {
    for (;;) {
        fs::UniqueFd fd(::accept4(control_->fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
            return;
        }
        if (connections_.size() >= kMaximumConnections) {
            continue; // closed at once; launchctl reports the supervisor unreachable
        }
        // The kernel supplies these credentials, not the client's message, which is why
        // handleRequest() can base permissions on them.
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
            continue;
        }
        // Ids count upwards whereas descriptor numbers are soon reused, so an old id in a job's
        // waiters or in a watch cannot hit a newer client.
        const int id = nextConnection_++;
        connections_.emplace(id, Connection{.fd = std::move(fd),
                                            .peerUID = peer.uid,
                                            .peerPID = peer.pid,
                                            .input = {},
                                            .output = {},
                                            .answered = false,
                                            .openedAt = Clock::now()});
    }
}

void Supervisor::readConnection(int id) {
    auto& connection = connections_.at(id);
    char buffer[16384];
    const auto got = fs::readSome(connection.fd.get(), buffer, sizeof buffer);
    if (!got || *got == 0) {
        // The client is gone; a deferred answer finds no connection and is dropped.
        connections_.erase(id);
        return;
    }
    if (connection.answered) {
        return; // one request per connection; anything after it is ignored
    }
    connection.input.append(buffer, *got);
    // Three outcomes: an error drops the connection without a reply, an empty value means the
    // frame is still incomplete and more input is awaited, and a value is one whole message.
    auto frame = takeControlFrame(connection.input);
    if (!frame) {
        connections_.erase(id);
        return;
    }
    if (!*frame) {
        return;
    }
    connection.input.clear();
    const auto request = decodeControlRequest(**frame);
    // Set before the request is handled, not when the reply goes out, so that tick() does not time
    // out a client whose answer is deferred.
    connection.answered = true; // no second request on this connection
    if (!request) {
        answer(id, LaunchctlResult{launchctl_status::usage, "", "Malformed request.\n"});
        return;
    }
    handleRequest(id, *request);
}

// Callers must treat the connection as gone afterwards: writeConnection() erases it once the reply
// is sent or sending fails. An id whose client has already left is ignored.
void Supervisor::answer(int id, const LaunchctlResult& result) {
    auto it = connections_.find(id);
    if (it == connections_.end()) {
        return;
    }
    it->second.output += frameControlMessage(encodeControlReply(result));
    writeConnection(id);
}

void Supervisor::writeConnection(int id) {
    auto& connection = connections_.at(id);
    while (!connection.output.empty()) {
        const ssize_t n = ::send(connection.fd.get(), connection.output.data(), connection.output.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The socket's buffer is full. The unsent rest stays in output, which makes run() poll for
        // POLLOUT and come back here.
        if (n < 0 && errno == EAGAIN) {
            return;
        }
        if (n <= 0) {
            connections_.erase(id);
            return;
        }
        connection.output.erase(0, static_cast<std::size_t>(n));
    }
    connections_.erase(id);
}

// Handles everything that is due by time and not by a descriptor. It runs at the end of each round
// of run(), after the events.
void Supervisor::tick(Clock::time_point now) {
    for (auto& [key, job] : jobs_) {
        if (job.process && job.killAt && now >= *job.killAt) {
            logger_.error("event=job_killed target=" + key + " pid=" + std::to_string(job.process->pid()));
            job.process->signal(SIGKILL);
            // Keeps killAt set, so stopJob() still sees a stop under way, but puts it out of reach
            // so that SIGKILL is not sent again every round.
            job.killAt = Clock::time_point::max();
        }
        if (!job.process && job.startAt && now >= *job.startAt) {
            if (startJob(job, "demand") != 0) {
                // startJob() has cleared startAt, so it is set anew. Attempts go on once a second
                // until one succeeds, while the client waits in the socket's queue.
                job.startAt = now + kFailedStartRetry;
            }
        }
    }
    for (auto it = connections_.begin(); it != connections_.end();) {
        // A client that sent nothing in time is dropped; one waiting for a deferred answer is kept.
        if (!it->second.answered && now - it->second.openedAt > kConnectionTimeLimit) {
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

// Each round rebuilds the poll list from the current state, waits, handles the events and then
// calls tick(). Handlers therefore only change state and never have to add or remove a watch.
int Supervisor::run() {
    enum class Kind { signals, control, connection, listener, process };
    struct Watch {
        Kind kind;
        // A copy of the key, not a pointer to the job, because an earlier event of the same round
        // may have unloaded it.
        std::string job;
        int connection = 0;
    };
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<Watch> watches;
        // Keeps both vectors in step: watches[i] says what fds[i] belongs to.
        auto add = [&](int fd, short events, Watch watch) {
            fds.push_back(pollfd{.fd = fd, .events = events, .revents = 0});
            watches.push_back(std::move(watch));
        };
        add(signals_.get(), POLLIN, {Kind::signals, {}, 0});
        add(control_ ? control_->fd.get() : -1, POLLIN, {Kind::control, {}, 0});
        for (const auto& [id, c] : connections_) {
            // With a reply pending only room to write matters; otherwise POLLIN brings the
            // request, or the end of file when a waiting client leaves.
            add(c.fd.get(), static_cast<short>(c.output.empty() ? POLLIN : POLLOUT), {Kind::connection, {}, id});
        }
        auto now = Clock::now();
        // Caps the sleep at one second, so connection time limits are checked even when no event
        // comes.
        auto wake = now + std::chrono::seconds(1);
        for (const auto& [key, job] : jobs_) {
            if (job.process) {
                add(job.process->pidfd(), POLLIN, {Kind::process, key, 0});
                if (job.killAt) {
                    wake = std::min(wake, *job.killAt);
                }
            } else if (job.startAt) {
                // The sockets of a job waiting out its delay are left out on purpose: the client's
                // connection stays pending, and poll would return at once every time. A running
                // job's sockets are left out likewise, since the job accepts on them itself.
                wake = std::min(wake, *job.startAt);
            } else if (!job.unloading) {
                for (const auto& l : job.listeners) {
                    add(l.fd.get(), POLLIN, {Kind::listener, key, 0});
                }
            }
        }
        // The cast cuts off fractions, so one millisecond is added to wake after the deadline and
        // not just before it: 250.6 ms left becomes 251. A deadline already past gives 0 or 1,
        // never a negative value, which poll would take as no limit.
        const auto timeout = std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1);
        if (::poll(fds.data(), fds.size(), static_cast<int>(timeout)) < 0 && errno != EINTR) {
            logger_.fault(std::string("event=poll_failed errno=") + std::to_string(errno));
            shutdown();
            return 1;
        }
        now = Clock::now();
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            const Watch& w = watches[i];
            switch (w.kind) {
            case Kind::signals: {
                signalfd_siginfo info{};
                if (::read(signals_.get(), &info, sizeof info) == sizeof info) {
                    logger_.info("event=stopping signal=" + std::to_string(info.ssi_signo));
                    shutdown();
                    return 0;
                }
                break;
            }
            case Kind::control:
                acceptControlConnection();
                break;
            case Kind::connection:
                // An event handled earlier in this round may have erased the connection.
                if (connections_.contains(w.connection)) {
                    if (fds[i].revents & POLLOUT) {
                        writeConnection(w.connection);
                    } else {
                        readConnection(w.connection);
                    }
                }
                break;
            case Kind::listener: {
                auto it = jobs_.find(w.job);
                // The event may be out of date: a control request in the same round can have
                // unloaded or started the job, and another of its sockets can already have started
                // it or set its delay.
                if (it == jobs_.end() || it->second.process || it->second.startAt) {
                    break;
                }
                Job& job = it->second;
                // The throttle is for programs that crash or fail at start; a daemon that ended
                // cleanly when idle is started again as fast as the first time.
                const auto throttle = std::chrono::duration_cast<Clock::duration>(
                    std::chrono::seconds(job.definition.throttleInterval));
                // With a throttle of 10 s and a last start at t=100, a connection at t=103 starts
                // the job at once after a clean exit, as t=101 has passed, but waits until t=110
                // after a crash. Taking the minimum keeps a throttle of 0 at 0.
                const auto spacing = job.lastExitClean ? std::min<Clock::duration>(kCleanRestartSpacing, throttle)
                                                       : throttle;
                const auto earliest = job.lastStart ? *job.lastStart + spacing : now;
                if (now < earliest) {
                    logger_.info("event=throttled target=" + w.job + " delay_ms=" + durationText(earliest - now));
                    job.startAt = earliest;
                } else if (startJob(job, "demand") != 0) {
                    job.startAt = now + kFailedStartRetry;
                }
                break;
            }
            case Kind::process: {
                auto it = jobs_.find(w.job);
                // The process may already have been dealt with this round, so its presence and its
                // end are both confirmed before jobExited() reads the exit.
                if (it != jobs_.end() && it->second.process && it->second.process->poll()) {
                    jobExited(w.job);
                }
                break;
            }
            }
        }
        tick(now);
    }
}

// Every job gets SIGTERM before the first wait, so they all wind down at the same time and share
// one deadline instead of adding up their time-outs.
void Supervisor::shutdown() {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (auto& [key, job] : jobs_) {
        if (job.process) {
            job.process->signal(SIGTERM);
        }
    }
    for (auto& [key, job] : jobs_) {
        if (!job.process) {
            continue;
        }
        // The shorter of the job's own time-out and what remains of the shared five seconds: a
        // time-out of 20 s is cut to 5, one of 2 s stays 2, counted from when this job's turn
        // comes.
        const auto grace = std::min(deadline, Clock::now() + std::chrono::seconds(job.definition.exitTimeOut));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(grace - Clock::now());
        // Earlier jobs may have used up the time, so the rest is raised to zero, which still
        // notices a process that has already ended. A killed process gets up to 500 ms more to be
        // collected.
        if (!job.process->wait(std::max(left, std::chrono::milliseconds(0)))) {
            job.process->signal(SIGKILL);
            job.process->wait(std::chrono::milliseconds(500));
        }
        logger_.info("event=job_stopped target=" + key + " pid=" + std::to_string(job.process->pid()));
    }
    // Files are removed through the folder descriptors the listeners hold, so this must come
    // before jobs_ is cleared.
    for (auto& [key, job] : jobs_) {
        for (const auto& l : job.listeners) {
            removeListenerFile(l);
        }
    }
    jobs_.clear();
    // Clients still waiting for a deferred answer are closed without one.
    connections_.clear();
    if (control_) {
        removeListenerFile(*control_);
        control_.reset();
    }
    logger_.info("event=stopped");
}

} // namespace quenlith::platform::launch
