#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/locks/checked_mutex.hpp"
#include "platform/fs/socket_file.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/layout/layout.hpp"
#include "platform/xpc/accept_loop.hpp"
#include "platform/xpc/connection.hpp"

namespace quenlith::platform::xpc {

struct ListenerError {
    int code = 0; // errno
    std::string message;
    friend bool operator==(const ListenerError&, const ListenerError&) = default;
};

// Accepts the connections of one service. Each new connection passes credentials (SO_PASSCRED), is
// identified (SO_PEERPIDFD or SO_PEERCRED, start identity, pidfd) and handed, suspended, to the accept
// hook before any message of the peer is read.
// The hook configures it and answers true to accept it (the listener then greets the client and
// resumes the connection unless the hook already did) or false to refuse it: the socket is closed at
// once and the client only sees its connection end. The listener is made suspended; resume() starts
// accepting (clients that connect earlier wait in the socket's backlog).
class Listener : public std::enable_shared_from_this<Listener> {
public:
    using AcceptHook = std::function<bool(const std::shared_ptr<Connection>& connection)>;

    // The service's socket handed over by the service manager (LISTEN_PID = this process, LISTEN_FDS,
    // and LISTEN_FDNAMES naming `serviceName`, or a single unnamed socket), else a socket of its own
    // bound at Layout::serviceSocket.
    static std::expected<std::shared_ptr<Listener>, ListenerError> forService(const layout::Layout& layout,
                                                                              std::string_view serviceName);
    // The same for a per-user service, at Layout::userServiceSocket(uid, ...) in a 0700 folder.
    static std::expected<std::shared_ptr<Listener>, ListenerError> forUserService(const layout::Layout& layout,
                                                                                  uid_t uid,
                                                                                  std::string_view serviceName);
    // Only a handed-over socket.
    static std::expected<std::shared_ptr<Listener>, ListenerError> handedOver(std::string_view serviceName);
    // A socket of its own at `path`, whose file appears only once it accepts (a stale socket file there
    // is replaced, a live one refused, anything else refused and left); the folder is created with
    // `folderMode` when missing. The socket file is removed on invalidate(), while it is still this
    // listener's.
    static std::expected<std::shared_ptr<Listener>, ListenerError> atPath(const std::filesystem::path& path,
                                                                          mode_t folderMode = 0755);

    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    void setAcceptHook(AcceptHook hook);
    // Starts accepting, or accepts again after suspend().
    void resume();
    // Stops accepting and keeps the socket: clients that connect meanwhile wait in its backlog (for
    // resume(), or for the next process the service manager hands the socket to). Once it returns,
    // every connection taken from the backlog has been through the accept hook.
    void suspend();
    // Stops accepting; connections already accepted are not affected.
    void invalidate();
    bool isHandedOver() const { return ownPath_.empty(); }

private:
    struct OwnFile {
        fs::UniqueFd folder;
        std::string name;
        fs::SocketFileIdentity identity;
    };
    Listener(fs::UniqueFd socket, std::filesystem::path ownPath, OwnFile ownFile = {});
    void accept(fs::UniqueFd client);
    void removeOwnFile();

    fs::UniqueFd socket_; // until resume() hands it to the accept loop
    std::filesystem::path ownPath_; // empty for a handed-over socket
    locks::CheckedMutex fileMutex_;
    OwnFile ownFile_ GUARDED_BY(fileMutex_);
    locks::CheckedMutex mutex_;
    std::shared_ptr<AcceptLoop> acceptLoop_ GUARDED_BY(mutex_);
    AcceptHook hook_ GUARDED_BY(mutex_);
    bool resumed_ GUARDED_BY(mutex_) = false;
    bool invalidated_ GUARDED_BY(mutex_) = false;
};

} // namespace quenlith::platform::xpc
