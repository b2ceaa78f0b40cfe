// An unsigned program that tries to borrow a signed program's identity on a daemon connection:
//
//   quenlith-test-intruder fork-exec <result file> <daemon socket> <program> [arguments...]
//     Connects to the daemon's socket and forks. The parent replaces itself with <program> (a signed
//     product program), so the process that connected is that program by the time the daemon looks;
//     the unsigned child keeps the connection and, once greeted, sends a hello and a runtime
//     preparation. It writes what became of them to <result file>: "refused" (closed before the
//     greeting), "closed" (closed instead of an answer), or "answered".
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/xpc/archive.hpp"
#include "platform/xpc/frame.hpp"
#include "platform/xpc/greeting.hpp"
#include "platform/xpc/peer_trust.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"
#include "policy_test_messages.hpp"
#include "support/xpc_raw_peer.hpp"

namespace x = quenlith::platform::xpc;
namespace g = quenlith::testing::guardian;
namespace S = quenlith::policy::PolicyXPCSelectors;

namespace {

bool send(int fd, std::uint64_t id, std::string_view selector, const x::ArchiveValue& value) {
    const auto frame = x::encodeFrame(x::Envelope::Kind::call, id, selector, value);
    return frame && ::send(fd, frame->data(), frame->size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame->size());
}

int forkExec(const std::string& result, const std::string& socketPath, std::vector<char*> program) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    x::enablePassCredentials(fd); // to read the daemon's greeting with its credentials
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::ofstream(result) << "no connection\n";
        return 1;
    }
    if (::fork() != 0) {
        program.push_back(nullptr);
        ::execv(program[0], program.data());
        return 127;
    }
    std::string outcome = "refused";
    if (x::receiveGreeting(fd, std::chrono::steady_clock::now() + std::chrono::seconds(15))) {
        send(fd, 1, S::negotiate, x::archive(g::Messages::hello()));
        send(fd, 2, S::prepareRuntime, x::archive(g::Messages::statusRequest()));
        const auto reply = quenlith::testing::xpc_raw_peer::readEnvelope(fd);
        outcome = reply ? "answered" : "closed";
    }
    std::ofstream(result) << outcome << "\n";
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::string(argv[1]) == "fork-exec") {
        return forkExec(argv[2], argv[3], std::vector<char*>(argv + 4, argv + argc));
    }
    return 64;
}
