// A stand-in for the runtime agent's browser side, signed and installed as the agent: the real browser
// socket server at the user's socket path, with the real check of its peers (an installed native host
// started by a browser, no injected code). It answers every request with success (a hello and a
// session status as an active session), and is driven by lines on its standard input:
//
//   end <session id>   the session ended: the notice goes to every host (snapshot goal "write")
//   silent             later requests are taken and reported but never answered
//
// Once it accepts it announces itself as the agent does, with a new "browser-v1.available" beside the
// socket (the hosts' folder watch sees it even when they tried to connect between the socket's bind
// and its listen). It reports on its standard output, one line each: "ready <socket path>" once it
// accepts, "request <envelope JSON>" for every request it answers, "ended" when a session-end notice
// was delivered, "silent" once it answers no more. It stops when its standard input ends. The host is
// not dumpable, so the agent has it checked by Guardian; no Guardian started this stand-in, so the test
// plays Guardian's part at the socket QUENLITH_TEST_GUARDIAN names (guardian_stand_in.hpp).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <expected>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "browser/browser_adapter_peer_check.hpp"
#include "browser/browser_json.hpp"
#include "browser/browser_peer_authentication.hpp"
#include "browser/browser_socket_server.hpp"

using namespace quenlith::browser;

namespace {

std::mutex outputLock;

// The agent's availability marker: an empty file made under a temporary name and renamed into place.
void announce(const std::filesystem::path& socketPath) {
    const auto folder = socketPath.parent_path();
    const auto temporary = folder / (".browser-v1.available." + std::to_string(::getpid()));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        (void)::rename(temporary.c_str(), (folder / "browser-v1.available").c_str());
    }
}

void report(const std::string& line) {
    std::lock_guard guard(outputLock);
    std::cout << line << std::endl;
}

// One question to the test's stand-in Guardian at `socket`: its answer, as the code it vouches for.
std::expected<quenlith::platform::xpc::VouchedCode, std::string> askStandIn(const std::string& socket,
                                                                           const std::string& question) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::write(fd, question.data(), question.size()) == static_cast<ssize_t>(question.size())) {
        char byte = 0;
        while (::read(fd, &byte, 1) == 1 && byte != '\n') {
            answer.push_back(byte);
        }
    }
    ::close(fd);
    const auto reply = quenlith::platform::json::Value::parse(answer, nullptr, false);
    if (!reply.is_object() || reply.contains("refused")) {
        return std::unexpected("refused: " + answer);
    }
    return quenlith::platform::xpc::VouchedCode{reply.value("identifier", ""), reply.value("cd_hash", ""),
                                                reply.value("executable", ""), reply.value("code", "")};
}

// Guardian's check of the installed host, which the agent's user may not read, by the stand-in.
quenlith::platform::xpc::InstalledCodeCheck standInInstalledCode(std::string socket) {
    return [socket](std::string_view identifier, std::string_view requirement) {
        return askStandIn(socket, "installed " + std::string(identifier) + " " + std::string(requirement) + "\n");
    };
}

// Asks the test's stand-in Guardian at `socket`.
quenlith::platform::xpc::PeerVoucher standInGuardian(std::string socket) {
    return [socket](const quenlith::platform::xpc::PeerIdentity& peer, std::string_view identifier) {
        return askStandIn(socket, std::to_string(peer.pid) + " " + std::to_string(peer.startIdentity) + " " +
                                      std::string(identifier) + "\n");
    };
}

} // namespace

int main() {
    const auto layout = quenlith::platform::layout::Layout::fromEnvironment();
    BrowserSocketServer::Options options;
    options.socketPath = BrowserAppIPCPath::socketPath(layout);
    std::mutex heldLock;
    bool silent = false;
    std::vector<BrowserSocketServer::Completion> held; // the requests a silent agent keeps unanswered
    BrowserSocketServer server(
        options,
        adapterPeerCheck(std::make_shared<BrowserPeerAuthentication>(
            layout, standInGuardian(std::getenv("QUENLITH_TEST_GUARDIAN") ? std::getenv("QUENLITH_TEST_GUARDIAN") : ""),
            standInInstalledCode(std::getenv("QUENLITH_TEST_GUARDIAN") ? std::getenv("QUENLITH_TEST_GUARDIAN") : ""))),
        [&](const NativeHostRequest& request, const std::string&, BrowserSocketServer::Completion done) {
            report("request " + encodeJSON(toJSON(request)).value_or("?"));
            {
                std::lock_guard guard(heldLock);
                if (silent) {
                    held.push_back(std::move(done));
                    return;
                }
            }
            const auto op = request.request.op;
            if (op == BrowserOperation::hello || op == BrowserOperation::sessionStatus) {
                done(BrowserResponse::success(op, true, std::string("session-1")));
            } else {
                done(BrowserResponse::success(op));
            }
        },
        [](const std::string&) {});
    if (const auto started = server.start(); !started) {
        report("failed " + started.error().message());
        return 1;
    }
    announce(server.socketPath());
    report("ready " + server.socketPath().string());
    for (std::string line; std::getline(std::cin, line);) {
        if (line.starts_with("end ")) {
            BrowserUISnapshot snapshot;
            snapshot.goal = "write";
            snapshot.theme = "light";
            server.sessionDidEnd(line.substr(4), snapshot);
            report("ended");
        } else if (line == "silent") {
            std::lock_guard guard(heldLock);
            silent = true;
            report("silent");
        }
    }
    server.stop();
    return 0;
}
