#pragma once

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/xvfb_server.hpp"

namespace quenlith::testing::guardian::escapes {

// An Xvfb of the test's own, its socket also at the system root's /tmp/.X11-unix (a bind mount in the
// test's own mount namespace), where the daemon of that root looks for displays.
class OwnXvfb {
public:
    explicit OwnXvfb(const std::filesystem::path& root) {
        if (!server_.running()) {
            return;
        }
        const auto folder = root / "tmp/.X11-unix";
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(root / "tmp", std::filesystem::perms(01777));
        std::filesystem::permissions(folder, std::filesystem::perms(01777));
        socket_ = folder / ("X" + server_.number());
        std::ofstream(socket_).close();
        if (::mount(server_.socket().c_str(), socket_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            socket_.clear();
        }
    }
    ~OwnXvfb() {
        if (!socket_.empty()) {
            ::umount2(socket_.c_str(), MNT_DETACH);
        }
    }
    bool running() const { return server_.running() && !socket_.empty(); }
    const std::filesystem::path& socket() const { return socket_; }
    // The display's name for its clients ("DISPLAY").
    std::string display() const { return server_.name(); }

    // Whether window `id` exists, as a client of root's sees it.
    bool windowExists(std::uint32_t id) const {
        xcb_connection_t* observer = observe();
        xcb_generic_error_t* error = nullptr;
        auto* attributes = xcb_get_window_attributes_reply(observer, xcb_get_window_attributes(observer, id), &error);
        const bool exists = attributes != nullptr;
        std::free(attributes);
        std::free(error);
        xcb_disconnect(observer);
        return exists;
    }

    // Whether some client shows a window on the display: a top-level window mapped and viewable.
    bool showsAWindow() const {
        xcb_connection_t* observer = observe();
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(observer)).data->root;
        auto* tree = xcb_query_tree_reply(observer, xcb_query_tree(observer, root), nullptr);
        bool shown = false;
        if (tree != nullptr) {
            const xcb_window_t* children = xcb_query_tree_children(tree);
            for (int i = 0; i < xcb_query_tree_children_length(tree) && !shown; ++i) {
                auto* attributes =
                    xcb_get_window_attributes_reply(observer, xcb_get_window_attributes(observer, children[i]), nullptr);
                shown = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
                std::free(attributes);
            }
        }
        std::free(tree);
        xcb_disconnect(observer);
        return shown;
    }

private:
    xcb_connection_t* observe() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socket_.string().copy(address.sun_path, sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            throw std::runtime_error("cannot reach the test's Xvfb");
        }
        return xcb_connect_to_fd(fd, nullptr);
    }

    testing::XvfbServer server_;
    std::filesystem::path socket_;
};

} // namespace quenlith::testing::guardian::escapes
