/*
 * Gives the transport tests a temporary folder tree, a service child process, a connected client
 * and a recorder of outcomes. A test builds the tree first, starts a service on a socket path,
 * then connects; the service's constructor waits for readiness so that connecting can follow
 * directly. The service process reports through lines in an events file, which tests filter by
 * text, while replies and connection events in the test process land in the mutex-guarded
 * recorder. Handlers hold that recorder by raw pointer, so it must outlive every handler that may
 * still run.
 */
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/proc/child_process.hpp"
#include "platform/xpc/code_signing_peer.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/service_client.hpp"
#include "service/test_interfaces.hpp"
#include "support/eventually.hpp"
#include "support/runnable_copy.hpp"
#include "support/temp_root.hpp"
#include "support/text_file.hpp"

namespace quenlith::testing::xpc {

using testing::eventually;
using testing::readText;

// The clauses are joined by "and", so a program with the right certificate but another identifier
// does not fit. The identifier is inserted unescaped and must not contain a quote.
inline std::string productRequirement(const std::string& identifier) {
    return "anchor apple generic and certificate leaf[subject.OU] = \"7QK2M5ZR9W\" and identifier \"" + identifier +
           "\"";
}

// Rereads the file on each call, so polling sees lines appended since. Matching is by plain
// substring: "call selector=" finds calls of every selector, "call selector=never" only those
// whose selector starts with never.
inline std::vector<std::string> linesWith(const std::filesystem::path& path, const std::string& needle) {
    std::vector<std::string> out;
    std::istringstream in(readText(path));
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(needle) != std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

// A temporary root that every process of a test shares: the build's trust file is installed as the
// root's trust anchors, and the folders are open to an unprivileged peer.
class TransportRoot {
public:
    TransportRoot() {
        // Another user needs search permission on the root itself to reach anything below it,
        // whatever the inner folders allow.
        std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
        const auto trust = root_.layout().trustAnchors();
        std::filesystem::create_directories(trust.parent_path());
        std::filesystem::copy_file(QUENLITH_BUILD_TRUST_FILE, trust);
        std::filesystem::permissions(trust, std::filesystem::perms(0644));
        shared_ = root_.path() / "shared";
        std::filesystem::create_directories(shared_);
        // Set explicitly because the umask would strip write bits from a newly created folder, and
        // a service run as another user writes its events file here.
        std::filesystem::permissions(shared_, std::filesystem::perms(0777));
        sockets_ = root_.path() / "sockets";
        std::filesystem::create_directories(sockets_);
        std::filesystem::permissions(sockets_, std::filesystem::perms(0755));
    }
    const TempRoot& root() const { return root_; }
    platform::layout::Layout layout() const { return root_.layout(); }
    // A folder every test process may write to.
    const std::filesystem::path& shared() const { return shared_; }
    // A folder for the service sockets that only its owner may change.
    const std::filesystem::path& sockets() const { return sockets_; }
    // `program` as another user may run it: a copy inside the root.
    std::filesystem::path runnable(const std::filesystem::path& program) const {
        return runnableCopy(program, root_.path() / "programs");
    }
    std::vector<std::string> environment() const {
        return {"PATH=/usr/bin:/bin", "QUENLITH_ROOT=" + root_.path().string()};
    }

private:
    TempRoot root_;
    std::filesystem::path shared_;
    std::filesystem::path sockets_;
};

// The test service running as its own process, listening at `socket`.
class ServiceProcess {
public:
    // A failed spawn does not throw: it leaves `child_` empty, so tests check running() before
    // relying on the service.
    ServiceProcess(const TransportRoot& root, const std::string& program, const std::filesystem::path& socket,
                   std::vector<std::string> extra = {}, std::optional<platform::proc::ChildIdentity> as = std::nullopt)
        : events_(root.shared() / ("events-" + std::to_string(counter()++))) {
        std::vector<std::string> arguments{"serve", "--socket", socket.string(), "--events", events_.string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        platform::proc::ChildOptions options;
        options.environment = root.environment();
        options.output = platform::proc::ChildOutput::inherit;
        // Must be chosen before `as` is moved from below.
        const std::filesystem::path executable = as ? root.runnable(program) : std::filesystem::path(program);
        options.identity = std::move(as);
        auto child = platform::proc::spawnChild(executable, arguments, options);
        if (child) {
            child_ = std::move(*child);
            // Also ends when the child exits, so a service that fails at startup does not use up
            // the whole wait.
            eventually([&] { return !linesWith(events_, "listening").empty() || child_->poll().has_value(); });
        }
    }
    // Skips a child that was already waited for, since its pid may belong to another process by
    // then. Declared after its TransportRoot, a service is destroyed first, so the process is gone
    // before its folders are.
    ~ServiceProcess() {
        if (child_ && !child_->reaped()) {
            child_->signal(SIGKILL);
            child_->wait();
        }
    }
    bool running() { return child_ && !child_->poll(); }
    pid_t pid() const { return child_ ? child_->pid() : 0; }
    // Requires a child that was started. Returns only after the process has been waited for.
    void kill() {
        child_->signal(SIGKILL);
        child_->wait();
    }
    const std::filesystem::path& events() const { return events_; }

private:
    // One count for the whole test process, so two services on the same root get separate events
    // files, such as events-0 and events-1.
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path events_;
    std::optional<platform::proc::Child> child_;
};

// The client's exported object: answers "ping:withReply:".
class PingAnswer final : public platform::xpc::ExportedObject {
public:
    void handleCall(const platform::xpc::MethodDescription&, platform::xpc::ArchiveValue argument,
                    platform::xpc::ReplyBlock reply) override {
        // The argument "there" gives "pong there", which the service's callBack reply then wraps
        // as "client answered pong there".
        reply("pong " + argument.get<std::string>());
    }
};

// Counts outcomes of calls and handler runs, for "exactly once" checks.
class Outcomes {
public:
    // Each run appends an entry in order of completion, so a call answered twice shows up as a
    // surplus entry with the same index.
    platform::xpc::ReplyHandler handler(int index) {
        return [this, index](platform::xpc::CallResult result) {
            std::lock_guard lock(mutex_);
            results_.emplace_back(index, std::move(result));
            changed_.notify_all();
        };
    }
    void note(const std::string& what) {
        std::lock_guard lock(mutex_);
        notes_.push_back(what);
        changed_.notify_all();
    }
    // Waits for at least these counts and returns false after ten seconds. The counts are totals
    // since construction: waitFor(3, 1) returns at once if three results and one note are already
    // there. Surplus entries also satisfy it, so "exactly once" needs a size check afterwards.
    bool waitFor(std::size_t results, std::size_t notes = 0) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return results_.size() >= results && notes_.size() >= notes; });
    }
    std::vector<std::pair<int, platform::xpc::CallResult>> results() {
        std::lock_guard lock(mutex_);
        return results_;
    }
    std::vector<std::string> notes() {
        std::lock_guard lock(mutex_);
        return notes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<int, platform::xpc::CallResult>> results_;
    std::vector<std::string> notes_;
};

// A client connection to `socket` that exports the ping answer, resumed.
inline std::shared_ptr<platform::xpc::Connection> connectClient(const std::filesystem::path& socket,
                                                               Outcomes* outcomes = nullptr,
                                                               platform::xpc::ConnectOptions options = {}) {
    auto connection = platform::xpc::connectToService(socket, options);
    if (!connection) {
        return nullptr;
    }
    auto c = *connection;
    c->setExportedInterface(clientInterface());
    c->setExportedObject(std::make_shared<PingAnswer>());
    c->setRemoteInterface(serviceInterface());
    if (outcomes != nullptr) {
        c->setInterruptionHandler([outcomes] { outcomes->note("interrupted"); });
        c->setInvalidationHandler([outcomes] { outcomes->note("invalidated"); });
    }
    // Comes last so that the interfaces, exported object and handlers are in place before the
    // connection runs.
    c->resume();
    return c;
}

} // namespace quenlith::testing::xpc
