/*
 * Runs the real supervisor and launchctl programs against a temporary root, which both are given
 * through QUENLITH_ROOT. The constructor only lays out files; start() launches the supervisor and
 * returns once launchctl can print the system domain, and the destructor stops it. Tests write
 * property lists with plistText and writeFile, load them through launchctl(), and talk to the jobs
 * with exchange() and field(). The supervisor's error output goes to a log inside the root, which
 * log() and logLines() read back.
 */
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/proc/child_process.hpp"
#include "support/runnable_copy.hpp"
#include "support/temp_root.hpp"
#include "support/text_file.hpp"

namespace quenlith::testing::launch {

using testing::readText;

// An XML launchd property list.
inline std::string plistText(const std::string& label, const std::vector<std::string>& arguments,
                             const std::vector<std::string>& services, const std::string& extra = {}) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    out += "<key>Label</key><string>" + label + "</string>\n<key>ProgramArguments</key><array>";
    for (const auto& a : arguments) {
        out += "<string>" + a + "</string>";
    }
    out += "</array>\n";
    // With no services the key is left out altogether instead of being written as an empty
    // dictionary.
    if (!services.empty()) {
        out += "<key>MachServices</key><dict>";
        for (const auto& s : services) {
            out += "<key>" + s + "</key><true/>";
        }
        out += "</dict>\n";
    }
    // The extra text goes in as raw XML inside the dictionary, so it must consist of whole key and
    // value pairs. Nothing here is escaped: a label or argument holding "<" or "&" would break the
    // list.
    out += extra + "</dict>\n</plist>\n";
    return out;
}

inline void writeFile(const std::filesystem::path& path, const std::string& text, std::filesystem::perms mode =
                                                                                      std::filesystem::perms(0644)) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    // Set after the stream has closed, so the file gets exactly this mode whatever the umask is,
    // and also when it existed before.
    std::filesystem::permissions(path, mode);
}

// Connects to a Unix socket and reads everything the peer writes until it closes (at most 5 s).
inline std::optional<std::string> exchange(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        // No value means the connection failed; an empty string means it was made but the peer
        // sent nothing.
        return std::nullopt;
    }
    timeval limit{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read with a time-out ends with EINTR when this process was stopped and continued meanwhile.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of stream, an error and an expired time limit all end here, and whatever has arrived
        // by then is returned.
        if (n <= 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// The value of "key=" in a line of key=value fields.
inline std::string field(const std::string& line, const std::string& key) {
    // Takes the first match anywhere in the line, so the key must not be the tail of an earlier
    // one: "id" would match inside "pid=".
    const auto at = line.find(key + "=");
    if (at == std::string::npos) {
        return {};
    }
    const auto start = at + key.size() + 1;
    // In "pid=12 uid=0 gid=0" the key "uid" is found at 7, the value starts at 7 + 3 + 1 = 11 and
    // stops before the space at 12, giving "0". With no space or newline left, the count is huge
    // and substr stops at the end of the line.
    return line.substr(start, line.find_first_of(" \n", start) - start);
}

// A supervisor running as a real process under a temporary root, with the test daemon installed at
// the canonical path "/Library/PrivilegedHelperTools/com.quenlith.testd".
class SupervisorFixture {
public:
    SupervisorFixture() {
        // Unprivileged jobs must be able to reach their programs and sockets inside the root.
        std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
        // Job definitions name the program by its /Library path; this is the place in the root
        // that stands for it.
        daemon_ = root_.path() / "usr/libexec/com.quenlith.testd";
        std::filesystem::create_directories(daemon_.parent_path());
        std::filesystem::copy_file(LAUNCH_TEST_DAEMON, daemon_);
        std::filesystem::permissions(daemon_, std::filesystem::perms(0755));
        std::filesystem::create_directories(root_.path() / "logs");
        // Open to everyone because start() may run the shell that creates the log as another user.
        std::filesystem::permissions(root_.path() / "logs", std::filesystem::perms(0777));
        log_ = root_.path() / "logs/supervisor.log";
    }

    ~SupervisorFixture() { stop(); }

    const TempRoot& root() const { return root_; }
    std::filesystem::path daemonsFolder() const { return root_.path() / "etc/quenlith/LaunchDaemons"; }
    std::filesystem::path serviceSocket(const std::string& name) const {
        return root_.layout().serviceSocket(name);
    }

    std::vector<std::string> environment() const {
        return {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "QUENLITH_ROOT=" + root_.path().string()};
    }

    // Starts the supervisor, as `as` when given.
    bool start(std::optional<platform::proc::ChildIdentity> as = std::nullopt) {
        platform::proc::ChildOptions options;
        options.environment = environment();
        options.output = platform::proc::ChildOutput::inherit;
        const std::string program = as ? runnable(SUPERVISOR).string() : std::string(SUPERVISOR);
        options.identity = std::move(as);
        // Program and log path are passed as $0 and $1, so the shell never parses their
        // characters. The exec makes the supervisor take over the shell's process, so the signal
        // in stop() reaches the supervisor itself. Appending keeps the log of an earlier start.
        auto child = platform::proc::spawnChild("/bin/sh", {"-c", "exec \"$0\" 2>>\"$1\"", program, log_.string()},
                                                options);
        if (!child) {
            return false;
        }
        // Stored before the wait below, so a supervisor that never becomes ready is still stopped
        // by the destructor.
        supervisor_ = std::move(*child);
        // 500 rounds of 10 ms give about 5 s of sleeping, plus the time each launchctl run takes.
        for (int i = 0; i < 500; ++i) {
            if (launchctl({"print", "system"}).terminationStatus() == 0) {
                return true;
            }
            // Once the process has ended it will not answer any more, so there is no point in
            // using up the remaining rounds.
            if (supervisor_->poll()) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    void stop() {
        // Makes stop() harmless before start() and after an earlier stop. A reaped child must not
        // be signalled, as its process ID may already belong to another process.
        if (supervisor_ && !supervisor_->reaped()) {
            supervisor_->signal(SIGTERM);
            supervisor_->wait(std::chrono::seconds(10));
        }
    }

    // Empty until start() has spawned a process. Returned by reference so that a test can signal
    // or wait for the supervisor itself.
    std::optional<platform::proc::Child>& supervisor() { return supervisor_; }

    platform::proc::ChildResult launchctl(const std::vector<std::string>& arguments,
                                          std::optional<platform::proc::ChildIdentity> as = std::nullopt) const {
        platform::proc::ChildOptions options;
        options.environment = environment();
        options.output = platform::proc::ChildOutput::capture;
        options.timeLimit = std::chrono::seconds(30);
        const std::filesystem::path program = as ? runnable(LAUNCHCTL) : std::filesystem::path(LAUNCHCTL);
        options.identity = std::move(as);
        return platform::proc::runChild(program, arguments, options);
    }

    std::string log() const { return readText(log_); }

    // `program` as another user may run it: a copy inside the root.
    std::filesystem::path runnable(const std::filesystem::path& program) const {
        return runnableCopy(program, root_.path() / "programs");
    }

    // Log lines holding `needle`.
    std::vector<std::string> logLines(const std::string& needle) const {
        std::vector<std::string> lines;
        std::istringstream in(log());
        std::string line;
        while (std::getline(in, line)) {
            if (line.find(needle) != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // The "pid = N" of a printed service, 0 when it has none.
    pid_t printedPid(const std::string& target) const {
        const auto result = launchctl({"print", target});
        // The leading tab keeps the search from matching the end of a longer key.
        const auto at = result.output.find("\tpid = ");
        if (result.terminationStatus() != 0 || at == std::string::npos) {
            return 0;
        }
        // The searched text is 7 characters long, tab included, so at + 7 is the first digit; stol
        // stops at the first character that is not one.
        return static_cast<pid_t>(std::stol(result.output.substr(at + 7)));
    }

    // Waits (at most 10 s) until the service prints no pid.
    bool waitUntilNotRunning(const std::string& target) const {
        for (int i = 0; i < 1000; ++i) {
            // A print that fails also counts as 0, so true does not prove that the service is
            // still loaded.
            if (printedPid(target) == 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    // Declared first and therefore destroyed last: the folder outlives the child object, and the
    // destructor has called stop() before either goes.
    TempRoot root_;
    std::filesystem::path daemon_;
    std::filesystem::path log_;
    std::optional<platform::proc::Child> supervisor_;
};

} // namespace quenlith::testing::launch
