#include "platform/launch/supervisor_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs/io.hpp"
#include "platform/fs/socket_address.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/launch/launchctl_status.hpp"
#include "platform/launch/supervisor_protocol.hpp"

namespace quenlith::platform::launch {
namespace {

CommandResult unreachable(const std::string& why) {
    return CommandResult{launchctl_status::unavailable, "", "Could not reach the service supervisor: " + why + "\n"};
}

} // namespace

SupervisorClient::SupervisorClient(layout::Layout layout, std::chrono::milliseconds timeLimit)
    : layout_(std::move(layout)), timeLimit_(timeLimit) {}

CommandResult SupervisorClient::send(const ControlRequest& request) {
    fs::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        return unreachable(std::strerror(errno));
    }
    if (const auto connected = fs::connectToSocketFile(socket.get(), supervisorSocket(layout_)); !connected) {
        return unreachable(std::strerror(connected.error()));
    }
    if (!fs::writeAll(socket.get(), frameControlMessage(encodeControlRequest(request)))) {
        return unreachable("request not sent");
    }
    const auto deadline = std::chrono::steady_clock::now() + timeLimit_;
    std::string buffer;
    char chunk[16384];
    for (;;) {
        auto frame = takeControlFrame(buffer);
        if (!frame) {
            return unreachable(frame.error());
        }
        if (*frame) {
            auto reply = decodeControlReply(**frame);
            return reply ? *reply : unreachable("malformed reply");
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{.fd = socket.get(), .events = POLLIN, .revents = 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) {
            return unreachable("no reply in time");
        }
        const auto got = fs::readSome(socket.get(), chunk, sizeof chunk);
        if (!got || *got == 0) {
            return unreachable("connection closed");
        }
        buffer.append(chunk, *got);
    }
}

CommandResult SupervisorClient::print(const DomainTarget& target) {
    return send(ControlRequest{"print", target.text(), {}, false});
}

CommandResult SupervisorClient::bootstrap(const DomainTarget& domain, const std::filesystem::path& plist) {
    return send(ControlRequest{"bootstrap", domain.text(), plist.string(), false});
}

CommandResult SupervisorClient::kickstart(const DomainTarget& service, bool killRunning) {
    return send(ControlRequest{"kickstart", service.text(), {}, killRunning});
}

CommandResult SupervisorClient::bootout(const DomainTarget& service) {
    return send(ControlRequest{"bootout", service.text(), {}, false});
}

} // namespace quenlith::platform::launch
