#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/layout/layout.hpp"

namespace quenlith::testing {

// The root a user lays out to steer a program of the product that would take its root from the
// environment: a folder of the user's with trust anchors of theirs, and listening sockets of theirs
// where the program would connect under that root. Each socket notes every connection (none is ever
// accepted, so each stays queued). The folder goes with the object.
class UsersOwnRoot {
public:
    // At `path` (made, with every missing folder above it, the user's own).
    UsersOwnRoot(std::filesystem::path path, uid_t uid, gid_t gid);
    ~UsersOwnRoot();
    UsersOwnRoot(const UsersOwnRoot&) = delete;
    UsersOwnRoot& operator=(const UsersOwnRoot&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The Layout the user means, the tool folder theirs too.
    platform::layout::Layout layout() const;
    // QUENLITH_ROOT and QUENLITH_TOOL_DIR naming it.
    std::vector<std::string> environment() const;

    // The user's own trust anchors file, `contents`.
    void trustAnchors(const std::string& contents);
    // A listening socket of the user's at `socket` (under the root), its missing folders the user's.
    void listenAt(const std::filesystem::path& socket);
    // The sockets a connection reached so far.
    std::vector<std::filesystem::path> reached() const;

private:
    void makeFolders(const std::filesystem::path& folder) const;

    std::filesystem::path path_;
    uid_t uid_;
    gid_t gid_;
    std::vector<std::pair<std::filesystem::path, int>> sockets_;
};

} // namespace quenlith::testing
