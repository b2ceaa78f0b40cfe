// The peer process of the transport tests.
//   serve [--socket PATH] [--require-uid N] [--require-code REQUIREMENT] [--idle-exit MS] [--events FILE]
//     Listens at PATH, or on the socket handed over for "com.quenlith.testd", or at the Layout's
//     socket of that service; exports the test service interface and calls clients back.
//   client --socket PATH [--require-uid N] [--require-code REQUIREMENT] [--installed PATH]
//     Connects, calls "echo:withReply:" once and prints the reply; exit 0, or 2 with the error code.
//   pin-probe --socket PATH --then PROGRAM
//     Connects by hand, gets one echo answered, then replaces itself with PROGRAM ("send-call") on the
//     same connection: the same process, another image.
//   send-call --fd N
//     Sends one echo call on descriptor N; prints "closed" when the service closes instead of
//     answering, "answered" otherwise.
//   hand-over --socket PATH --then PROGRAM
//     Listens at PATH by hand, accepts one client and greets it as a service does, then forks: the
//     child replaces itself with PROGRAM ("answer") holding the connection, while this (verified)
//     process stays alive until the client closes.
//   answer --fd N
//     Answers the next call on descriptor N with "forged".
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/layout/layout.hpp"
#include "platform/xpc/code_signing_peer.hpp"
#include "platform/xpc/listener.hpp"
#include "platform/xpc/service_client.hpp"
#include "support/xpc_raw_peer.hpp"
#include "test_interfaces.hpp"

namespace x = quenlith::platform::xpc;
using namespace quenlith::testing::xpc;

namespace {

struct Options {
    std::string mode;
    std::string socket;
    std::optional<uid_t> requireUID;
    std::string requireCode;
    std::string installed;
    int idleExit = 0;
    std::string events;
    std::string then;
    int fd = -1;
};

std::mutex eventsMutex;
std::string eventsPath;

void event(const std::string& line) {
    if (eventsPath.empty()) {
        return;
    }
    std::lock_guard lock(eventsMutex);
    std::ofstream(eventsPath, std::ios::app) << line << "\n";
}

std::mutex parkedMutex;
std::vector<x::ReplyBlock> parked; // replies never given

class Service final : public x::ExportedObject {
public:
    explicit Service(std::weak_ptr<x::Connection> connection) : connection_(std::move(connection)) {}

    void handleCall(const x::MethodDescription& method, x::ArchiveValue argument, x::ReplyBlock reply) override {
        event("call selector=" + method.selector);
        const std::string& selector = method.selector;
        if (selector == "echo:withReply:") {
            reply(argument);
        } else if (selector == "delayedEcho:withReply:") {
            const int ms = std::atoi(argument.get<std::string>().c_str());
            std::thread([ms, reply, argument] {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                reply(argument);
            }).detach();
        } else if (selector == "size:withReply:") {
            const auto& data = argument["keys"]["data"];
            reply(std::to_string(data.is_binary() ? data.get_binary().size() : 0));
        } else if (selector == "callBack:withReply:") {
            auto connection = connection_.lock();
            if (!connection) {
                reply.fail(x::error_code::invalid, "gone");
                return;
            }
            connection->call("ping:withReply:", argument, std::chrono::seconds(10), [reply](x::CallResult result) {
                if (result) {
                    reply("client answered " + result->get<std::string>());
                } else {
                    reply.fail(result.error().code, result.error().message);
                }
            });
        } else if (selector == "never:withReply:") {
            std::lock_guard lock(parkedMutex);
            parked.push_back(reply);
        }
        // "dropReply:withReply:" lets its reply go unanswered.
    }

private:
    std::weak_ptr<x::Connection> connection_;
};

x::PeerVerifier verifier() {
    return x::codeSigningPeerVerifier(quenlith::platform::layout::Layout::fromEnvironment());
}

int serve(const Options& options) {
    const auto layout = quenlith::platform::layout::Layout::fromEnvironment();
    auto listener = options.socket.empty() ? x::Listener::forService(layout, "com.quenlith.testd")
                                           : x::Listener::atPath(options.socket);
    if (!listener) {
        std::fprintf(stderr, "listen: %s\n", listener.error().message.c_str());
        return 1;
    }
    std::atomic<int> open{0};
    std::atomic<long long> lastActivity{std::chrono::steady_clock::now().time_since_epoch().count()};
    const auto check = verifier();
    (*listener)->setAcceptHook([&](const std::shared_ptr<x::Connection>& connection) {
        const auto& peer = connection->peer();
        const std::string who = "pid=" + std::to_string(peer.pid) + " uid=" + std::to_string(peer.uid);
        if (options.requireUID && peer.uid != *options.requireUID) {
            event("refused " + who);
            return false;
        }
        if (!options.requireCode.empty() &&
            !connection->verifyAndPinPeer([&](const x::PeerIdentity& p) { return check(p, options.requireCode); })) {
            event("refused " + who);
            return false;
        }
        event("accepted " + who + " start=" + std::to_string(peer.startIdentity));
        connection->setExportedInterface(serviceInterface());
        connection->setExportedObject(std::make_shared<Service>(connection));
        connection->setRemoteInterface(clientInterface());
        ++open;
        connection->setInvalidationHandler([&, who] {
            event("invalidated " + who);
            lastActivity = std::chrono::steady_clock::now().time_since_epoch().count();
            --open;
        });
        return true;
    });
    (*listener)->resume();
    event("listening handed_over=" + std::string((*listener)->isHandedOver() ? "yes" : "no") +
          " pid=" + std::to_string(getpid()));
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (options.idleExit > 0 && open == 0) {
            const auto idle = std::chrono::steady_clock::now().time_since_epoch().count() - lastActivity.load();
            if (std::chrono::steady_clock::duration(idle) > std::chrono::milliseconds(options.idleExit)) {
                // Stop accepting first: a client that connects from now on waits in the supervisor's
                // backlog for the next instance instead of reaching one that is leaving. One accepted
                // just before is served to its end.
                (*listener)->invalidate();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                while (open != 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                event("idle_exit pid=" + std::to_string(getpid()));
                return 0;
            }
        }
    }
}

int client(const Options& options) {
    x::ConnectOptions connect;
    if (options.requireUID || !options.requireCode.empty()) {
        x::ServerRequirement requirement;
        requirement.uid = options.requireUID;
        requirement.codeRequirement = options.requireCode;
        requirement.verifier = x::codeSigningPeerVerifier(
            quenlith::platform::layout::Layout::fromEnvironment(),
            options.installed.empty() ? std::nullopt : std::optional<std::filesystem::path>(options.installed));
        connect.server = requirement;
    }
    auto connection = x::connectToService(options.socket, connect);
    if (!connection) {
        std::printf("error=%d\n", connection.error().code);
        return 2;
    }
    (*connection)->setRemoteInterface(serviceInterface());
    (*connection)->resume();
    auto reply = (*connection)->callSync("echo:withReply:", "hello", std::chrono::seconds(10));
    if (!reply) {
        std::printf("error=%d\n", reply.error().code);
        return 2;
    }
    std::printf("reply=%s\n", reply->get<std::string>().c_str());
    (*connection)->invalidate();
    return 0;
}

int pinProbe(const Options& options) {
    const int fd = quenlith::testing::xpc_raw_peer::connectAndEcho(options.socket);
    if (fd < 0) {
        std::printf("refused\n");
        return 2;
    }
    std::fflush(stdout);
    const std::string descriptor = std::to_string(fd);
    ::execl(options.then.c_str(), options.then.c_str(), "send-call", "--fd", descriptor.c_str(), nullptr);
    return 3;
}

int handOver(const Options& options) {
    const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, options.socket.c_str(), sizeof address.sun_path - 1);
    if (::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening, 1) != 0) {
        return 1;
    }
    event("listening handed_over=no pid=" + std::to_string(getpid()));
    const int fd = ::accept(listening, nullptr, nullptr);
    if (fd < 0 || !x::sendGreeting(fd)) {
        return 1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string descriptor = std::to_string(fd);
        ::execl(options.then.c_str(), options.then.c_str(), "answer", "--fd", descriptor.c_str(), nullptr);
        ::_exit(127);
    }
    ::waitpid(child, nullptr, 0);
    event("answered_by_child");
    char byte = 0;
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
    event("client_closed");
    return 0;
}

int answer(int fd) {
    const auto call = quenlith::testing::xpc_raw_peer::readEnvelope(fd);
    if (!call) {
        return 1;
    }
    const auto reply = x::encodeFrame(x::Envelope{x::Envelope::Kind::reply, call->id, "", std::string("forged")});
    return reply && ::send(fd, reply->data(), reply->size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply->size()) ? 0
                                                                                                                    : 1;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (argc < 2) {
        return 64;
    }
    options.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--socket") {
            options.socket = value;
        } else if (key == "--require-uid") {
            options.requireUID = static_cast<uid_t>(std::stoul(value));
        } else if (key == "--require-code") {
            options.requireCode = value;
        } else if (key == "--installed") {
            options.installed = value;
        } else if (key == "--idle-exit") {
            options.idleExit = std::stoi(value);
        } else if (key == "--then") {
            options.then = value;
        } else if (key == "--fd") {
            options.fd = std::stoi(value);
        } else if (key == "--events") {
            options.events = value;
        } else {
            return 64;
        }
    }
    eventsPath = options.events;
    if (options.mode == "serve") {
        return serve(options);
    }
    if (options.mode == "client") {
        return client(options);
    }
    if (options.mode == "pin-probe") {
        return pinProbe(options);
    }
    if (options.mode == "hand-over") {
        return handOver(options);
    }
    if (options.mode == "answer") {
        return answer(options.fd);
    }
    if (options.mode == "send-call") {
        return quenlith::testing::xpc_raw_peer::echoAfterExec(options.fd);
    }
    return 64;
}
