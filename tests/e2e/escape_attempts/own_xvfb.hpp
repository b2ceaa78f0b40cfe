#pragma once

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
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

    // A connection of root's to the display (the caller disconnects it).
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

private:
    testing::XvfbServer server_;
    std::filesystem::path socket_;
};

// The display's own settings for the toolkit (XSETTINGS), as a desktop's settings daemon announces
// them: this owns the screen's settings selection and names `modules` as Gtk/Modules, until it goes.
class ToolkitModulesOnDisplay {
public:
    ToolkitModulesOnDisplay(const OwnXvfb& xvfb, const std::string& modules) : connection_(xvfb.observe()) {
        const auto atom = [&](const char* name) {
            auto* reply = xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
            const xcb_atom_t found = reply == nullptr ? xcb_atom_t{XCB_ATOM_NONE} : reply->atom;
            std::free(reply);
            return found;
        };
        const xcb_atom_t selection = atom("_XSETTINGS_S0");
        const xcb_atom_t settings = atom("_XSETTINGS_SETTINGS");
        const xcb_atom_t manager = atom("MANAGER");
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        // One string setting, in this machine's byte order (the first byte says which).
        std::string data;
        const auto card32 = [&](std::uint32_t value) { data.append(reinterpret_cast<const char*>(&value), 4); };
        const auto padded = [&](const std::string& text) {
            data += text;
            data.append((4 - text.size() % 4) % 4, '\0');
        };
        const std::uint16_t one = 1;
        data.push_back(*reinterpret_cast<const char*>(&one) == 1 ? 0 : 1);
        data.append(3, '\0');
        card32(1); // serial
        card32(1); // settings
        const std::string name = "Gtk/Modules";
        data.push_back(1); // a string
        data.push_back(0);
        const auto nameLength = static_cast<std::uint16_t>(name.size());
        data.append(reinterpret_cast<const char*>(&nameLength), 2);
        padded(name);
        card32(0); // last change
        card32(static_cast<std::uint32_t>(modules.size()));
        padded(modules);
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, settings, settings, 8,
                            static_cast<std::uint32_t>(data.size()), data.data());
        xcb_set_selection_owner(connection_, window_, selection, XCB_CURRENT_TIME);
        xcb_client_message_event_t announce{};
        announce.response_type = XCB_CLIENT_MESSAGE;
        announce.format = 32;
        announce.window = screen->root;
        announce.type = manager;
        announce.data.data32[0] = XCB_CURRENT_TIME;
        announce.data.data32[1] = selection;
        announce.data.data32[2] = window_;
        xcb_send_event(connection_, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&announce));
        auto* owner = xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection), nullptr);
        owned_ = owner != nullptr && owner->owner == window_;
        std::free(owner);
    }
    ~ToolkitModulesOnDisplay() { xcb_disconnect(connection_); }
    ToolkitModulesOnDisplay(const ToolkitModulesOnDisplay&) = delete;
    ToolkitModulesOnDisplay& operator=(const ToolkitModulesOnDisplay&) = delete;
    bool owned() const { return owned_; }

private:
    xcb_connection_t* connection_;
    xcb_window_t window_ = 0;
    bool owned_ = false;
};

} // namespace quenlith::testing::guardian::escapes
