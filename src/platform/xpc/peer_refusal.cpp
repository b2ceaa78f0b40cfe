#include "platform/xpc/peer_refusal.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

namespace quenlith::platform::xpc {

std::unexpected<PeerTrustError> refuse(PeerRefusal reason, std::string detail) {
    return std::unexpected(PeerTrustError{reason, std::move(detail)});
}

std::unexpected<PeerTrustError> readFailure(int error, std::string_view what) {
    if (error == ESRCH || error == ENOENT) {
        return refuse(PeerRefusal::gone, "the process ended while its " + std::string(what) + " was read");
    }
    return refuse(PeerRefusal::unreadable,
                  "its " + std::string(what) + " cannot be read: " + std::strerror(error));
}

bool denied(int error) { return error == EACCES || error == EPERM; }

} // namespace quenlith::platform::xpc
