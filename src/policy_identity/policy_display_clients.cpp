#include "policy_identity/policy_display_clients.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/display/x_authority.hpp"
#include "platform/display/x_display_server.hpp"
#include "platform/fs/controlled_file.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/proc/child_process.hpp"
#include "platform/proc/start_identity.hpp"
#include "policy_identity/policy_process_table.hpp"

namespace quenlith::policyd {
namespace {

namespace display = platform::display;

// The displays looked for on every reading; others only when a connection to them is seen.
constexpr unsigned kUsualDisplays = 64;
constexpr std::size_t kMaximumCredentialFile = 65536;
constexpr std::size_t kMaximumCommandLine = 65536;

// The file the server was told to take its credentials from ("-auth FILE"), from its command line.
std::optional<std::filesystem::path> authorityFileOf(pid_t server) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(server));
    platform::fs::UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file) {
        return std::nullopt;
    }
    std::string text(kMaximumCommandLine, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(file.get(), text.data() + got, text.size() - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    std::vector<std::string_view> arguments;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = std::min(text.find('\0', at), text.size());
        arguments.emplace_back(text.data() + at, end - at);
        at = end + 1;
    }
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == "-auth" && arguments[i + 1].starts_with('/')) {
            return std::filesystem::path(arguments[i + 1]);
        }
    }
    return std::nullopt;
}

// The server's own credential for `number`. Root reads the server's file only where nobody but root
// could have put it (a display manager keeps it in a folder of root's); a file of a user's (a server
// that a user's login started and that runs as root) is read as that user, through a program run with
// the user's identity, so that root never opens a user's path by name. A server started without a
// file admits local clients without one.
std::optional<display::XCredential> serverCredential(pid_t server, unsigned number) {
    const auto file = authorityFileOf(server);
    if (!file) {
        return std::nullopt;
    }
    if (const auto bytes = platform::fs::readControlledFile("/", file->relative_path(), kMaximumCredentialFile)) {
        return display::credentialForDisplay(*bytes, number);
    }
    struct stat status {};
    if (::lstat(file->c_str(), &status) != 0 || status.st_uid == 0) {
        return std::nullopt;
    }
    const auto identity = platform::proc::identityOfUser(status.st_uid);
    if (!identity) {
        return std::nullopt;
    }
    platform::proc::ChildOptions options;
    options.identity = *identity;
    options.output = platform::proc::ChildOutput::captureStandardOutput;
    options.outputLimit = kMaximumCredentialFile;
    options.timeLimit = std::chrono::seconds(2);
    const auto read = platform::proc::runChild("/bin/cat", {"--", file->string()}, options);
    if (read.terminationStatus() != 0 || read.outputTruncated) {
        return std::nullopt;
    }
    return display::credentialForDisplay(read.output, number);
}

class SystemDisplayOpener final : public PolicyDisplayOpener {
public:
    explicit SystemDisplayOpener(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // Looked for by name: /tmp/.X11-unix is anyone's to fill, and what is looked at does not depend on
    // what else lies there.
    std::vector<unsigned> displays() const override {
        std::vector<unsigned> numbers;
        for (unsigned number = 0; number < kUsualDisplays; ++number) {
            struct stat status {};
            if (::lstat((folder_ / ("X" + std::to_string(number))).c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) {
                numbers.push_back(number);
            }
        }
        return numbers;
    }

    std::expected<std::unique_ptr<display::DisplayServer>, display::DisplayError> open(unsigned number) const override {
        auto socket = display::connectToRootXServer(folder_ / ("X" + std::to_string(number)));
        if (!socket) {
            return std::unexpected(socket.error());
        }
        const auto credential = serverCredential(socket->serverPid, number);
        return display::openXDisplay(std::move(*socket), credential);
    }

private:
    std::filesystem::path folder_;
};

} // namespace

std::set<pid_t> PolicyDisplayReading::processes() const {
    std::set<pid_t> pids;
    for (const auto& client : clients) {
        if (client.client.pid && client.uid && client.startIdentity && !client.startedAfterConnecting) {
            pids.insert(*client.client.pid);
        }
    }
    return pids;
}

PolicyDisplayClients::PolicyDisplayClients(std::shared_ptr<const PolicyDisplayOpener> opener,
                                           std::function<std::int64_t()> clock)
    : opener_(std::move(opener)), clock_(clock ? std::move(clock) : &platform::proc::bootClockMicroseconds) {}

PolicyDisplayReading PolicyDisplayClients::read(const PolicyJudgedUsers& judged, const std::set<unsigned>& inUse) {
    PolicyDisplayReading reading;
    platform::locks::LockGuard lock(mutex_);
    decltype(firstSeen_) seen;
    std::set<unsigned> numbers(inUse);
    for (const unsigned number : opener_->displays()) {
        numbers.insert(number);
    }
    for (const unsigned number : numbers) {
        auto server = opener_->open(number);
        auto clients = server ? (*server)->clients() : std::unexpected(server.error());
        if (!clients) {
            reading.unasked.insert(number);
            // What was seen of its clients stays until it can be asked again.
            for (auto it = firstSeen_.lower_bound({number, 0, 0}); it != firstSeen_.end() && std::get<0>(it->first) == number; ++it) {
                seen.insert(*it);
            }
            continue;
        }
        reading.asked.insert(number);
        const std::int64_t now = clock_();
        for (const auto& client : *clients) {
            PolicyDisplayClient found{number, client, std::nullopt, std::nullopt, false};
            if (client.pid) {
                if (auto process = PolicyProcessDirectory::open(*client.pid)) {
                    const auto record = process->record();
                    const auto uid = process->effectiveUID();
                    if (record && uid && !record->hasEnded()) {
                        found.uid = *uid;
                        if (const auto identity = platform::proc::startIdentityFromTicks(record->startTicks)) {
                            found.startIdentity = static_cast<std::uint64_t>(*identity);
                        }
                    }
                }
            }
            const auto key = std::tuple{number, client.resourceBase, client.pid.value_or(-1)};
            const auto first = firstSeen_.find(key);
            const std::int64_t firstSeen = first != firstSeen_.end() ? first->second : now;
            seen.emplace(key, firstSeen);
            found.startedAfterConnecting =
                found.startIdentity && static_cast<std::int64_t>(*found.startIdentity) > firstSeen;
            // A client of a user not judged is left alone; one whose process is gone is not that user's.
            if (found.uid && !judged.includes(*found.uid) && !found.startedAfterConnecting) {
                continue;
            }
            reading.clients.push_back(found);
        }
    }
    firstSeen_ = std::move(seen);
    return reading;
}

std::size_t PolicyDisplayClients::close(const std::vector<PolicyDisplayClient>& clients) {
    std::size_t closed = 0;
    std::map<unsigned, std::vector<display::DisplayClient>> byDisplay;
    for (const auto& client : clients) {
        byDisplay[client.display].push_back(client.client);
    }
    for (const auto& [number, listed] : byDisplay) {
        auto server = opener_->open(number);
        if (!server) {
            continue; // the next reading finds it unasked
        }
        for (const auto& client : listed) {
            if (const auto done = (*server)->disconnect(client); done && *done) {
                ++closed;
            }
        }
    }
    return closed;
}

std::shared_ptr<const PolicyDisplayOpener> systemDisplayOpener(const platform::layout::Layout& layout) {
    return std::make_shared<SystemDisplayOpener>(layout.resolve("/tmp/.X11-unix"));
}

} // namespace quenlith::policyd
