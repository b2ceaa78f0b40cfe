/*
 * Carries each service command to the supervisor as one request and one reply over a fresh Unix
 * socket connection. The public methods only fill in a ControlRequest; send connects, writes the
 * frame, reads the answer and decodes it, and reports a failed step as an unavailable result with
 * the reason in its error text. No connection is kept between calls, so the object holds just the
 * layout and the time limit.
 */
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

LaunchctlResult unreachable(const std::string& why) {
    return LaunchctlResult{launchctl_status::unavailable, "", "Could not reach the service supervisor: " + why + "\n"};
}

} // namespace

SupervisorClient::SupervisorClient(layout::Layout layout, std::chrono::milliseconds timeLimit)
    : layout_(std::move(layout)), timeLimit_(timeLimit) {}

LaunchctlResult SupervisorClient::send(const ControlRequest& request, bool* closedUnanswered) {
    // Declared before framed, which works on this descriptor, so the descriptor outlives it and is
    // closed on every return path.
    fs::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        return unreachable(std::strerror(errno));
    }
    if (const auto connected = fs::connectToSocketFile(socket.get(), supervisorSocket(layout_)); !connected) {
        return unreachable(std::strerror(connected.error()));
    }
    // One deadline for the request and its reply: a supervisor that stops reading or answering
    // holds no caller past the time limit.
    const auto deadline = std::chrono::steady_clock::now() + timeLimit_;
    xpc::FramedSocket framed(socket.get(), kControlFrameRules);
    if (const auto sent = framed.write(encodeControlRequest(request), deadline); !sent) {
        // A peer that hangs up during the write counts as closed unanswered too. Other write
        // failures store false, so print does not repeat them.
        if (closedUnanswered != nullptr) {
            *closedUnanswered = sent.error().kind == xpc::FrameIoError::Kind::closed;
        }
        return unreachable("request not sent");
    }
    const auto frame = framed.read(deadline);
    if (!frame) {
        switch (frame.error().kind) {
        case xpc::FrameIoError::Kind::timedOut:
            return unreachable("no reply in time");
        case xpc::FrameIoError::Kind::refused:
            return unreachable("control frame too large");
        case xpc::FrameIoError::Kind::closed:
            // On the read side only a closed connection sets the flag; after a timeout the
            // supervisor may still be working on the request.
            if (closedUnanswered != nullptr) {
                *closedUnanswered = true;
            }
            return unreachable("connection closed before answering");
        default:
            return unreachable("connection failed: " + frame.error().message);
        }
    }
    auto reply = decodeControlReply(*frame);
    return reply ? *reply : unreachable("malformed reply");
}

LaunchctlResult SupervisorClient::print(const DomainTarget& target) {
    const ControlRequest request{"print", target.text(), {}, false};
    bool closed = false;
    auto result = send(request, &closed);
    // The second attempt passes no flag, so its result stands even if the connection closes again.
    // send sets a new deadline each time: with a 30 s limit, a close after 20 s still leaves the
    // retry its full 30 s.
    return closed ? send(request) : result;
}

LaunchctlResult SupervisorClient::bootstrap(const DomainTarget& domain, const std::filesystem::path& plist) {
    return send(ControlRequest{"bootstrap", domain.text(), plist.string(), false});
}

LaunchctlResult SupervisorClient::kickstart(const DomainTarget& service, bool killRunning) {
    return send(ControlRequest{"kickstart", service.text(), {}, killRunning});
}

LaunchctlResult SupervisorClient::bootout(const DomainTarget& service) {
    return send(ControlRequest{"bootout", service.text(), {}, false});
}

} // namespace quenlith::platform::launch
