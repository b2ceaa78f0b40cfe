// The X client list against a real X server (Xvfb), and what a display that is no root's X server or
// never answers gives.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/display/x_display_server.hpp"
#include "platform/proc/child_process.hpp"
#include "support/xvfb_server.hpp"

namespace quenlith::platform::display {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A client of the display with a window of its own, mapped.
struct WindowClient {
    explicit WindowClient(const std::string& display) : connection(xcb_connect(display.c_str(), nullptr)) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        window = xcb_generate_id(connection);
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 64, 64, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_map_window(connection, window);
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }
    ~WindowClient() { xcb_disconnect(connection); }
    WindowClient(const WindowClient&) = delete;
    WindowClient& operator=(const WindowClient&) = delete;

    // Whether a request of this client still reaches the server.
    bool reaches() {
        auto* reply = xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
        std::free(reply);
        return reply != nullptr && xcb_connection_has_error(connection) == 0;
    }
    std::uint32_t base() const { return xcb_get_setup(connection)->resource_id_base; }

    xcb_connection_t* connection;
    xcb_window_t window = 0;
};

// Whether `window` exists on the display, as another client sees it.
bool windowExists(const std::string& display, xcb_window_t window) {
    xcb_connection_t* observer = xcb_connect(display.c_str(), nullptr);
    xcb_generic_error_t* error = nullptr;
    auto* attributes =
        xcb_get_window_attributes_reply(observer, xcb_get_window_attributes(observer, window), &error);
    const bool exists = attributes != nullptr;
    std::free(attributes);
    std::free(error);
    xcb_disconnect(observer);
    return exists;
}

class XDisplayServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "only a root X server is asked; the test starts one as root";
        }
        if (!xvfb_.running()) {
            GTEST_SKIP() << xvfb_.failure();
        }
    }
    std::unique_ptr<DisplayServer> open() {
        auto socket = connectToRootXServer(xvfb_.socket());
        EXPECT_TRUE(socket.has_value());
        auto display = socket ? openXDisplay(std::move(*socket), std::nullopt) : std::unexpected(DisplayError::unreachable);
        EXPECT_TRUE(display.has_value());
        return display ? std::move(*display) : nullptr;
    }
    testing::XvfbServer xvfb_;
};

TEST_F(XDisplayServerTest, ListsEachClientWithItsProcessAndClosesOnlyThatClient) {
    auto display = open();
    ASSERT_NE(display, nullptr);
    WindowClient closed(xvfb_.name());
    WindowClient kept(xvfb_.name());
    ASSERT_TRUE(windowExists(xvfb_.name(), closed.window));
    const auto clients = display->clients();
    ASSERT_TRUE(clients.has_value());
    for (const auto* client : {&closed, &kept}) {
        const DisplayClient expected{client->base(), ::getpid()};
        EXPECT_NE(std::find(clients->begin(), clients->end(), expected), clients->end()) << client->base();
    }
    EXPECT_TRUE(std::none_of(clients->begin(), clients->end(), [](const auto& c) { return c.resourceBase == 0; }));

    // Named with another process, the client is not the one listed, and stays.
    EXPECT_EQ(display->disconnect({closed.base(), ::getpid() + 1}), false);
    EXPECT_EQ(display->disconnect({closed.base(), std::nullopt}), false);
    EXPECT_TRUE(closed.reaches());

    EXPECT_EQ(display->disconnect({closed.base(), ::getpid()}), true);
    EXPECT_FALSE(closed.reaches()) << "the closed client still reaches the server";
    EXPECT_FALSE(windowExists(xvfb_.name(), closed.window)) << "the closed client's window is still there";
    EXPECT_TRUE(kept.reaches());
    EXPECT_TRUE(windowExists(xvfb_.name(), kept.window));
    // Gone: nothing left to close.
    EXPECT_EQ(display->disconnect({closed.base(), ::getpid()}), false);
    const auto after = display->clients();
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(std::none_of(after->begin(), after->end(), [&](const auto& c) { return c.resourceBase == closed.base(); }));
}

// A connection that has made nothing yet (none has said hello) is listed with its process; once it has
// made a resource, it is closed by it.
TEST_F(XDisplayServerTest, AClientIsListedFromItsConnectAndClosedOnceItHasMadeSomething) {
    auto display = open();
    ASSERT_NE(display, nullptr);
    xcb_connection_t* client = xcb_connect(xvfb_.name().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(client), 0);
    const std::uint32_t base = xcb_get_setup(client)->resource_id_base;
    const DisplayClient listed{base, ::getpid()};
    const auto clients = display->clients();
    ASSERT_TRUE(clients.has_value());
    EXPECT_NE(std::find(clients->begin(), clients->end(), listed), clients->end());
    EXPECT_EQ(display->disconnect(listed), false) << "closed by a resource it does not have";

    const xcb_pixmap_t pixmap = xcb_generate_id(client) + 5; // any id of its range
    xcb_create_pixmap(client, 24, pixmap, xcb_setup_roots_iterator(xcb_get_setup(client)).data->root, 4, 4);
    std::free(xcb_get_input_focus_reply(client, xcb_get_input_focus(client), nullptr));
    EXPECT_EQ(display->disconnect(listed), true);
    std::free(xcb_get_input_focus_reply(client, xcb_get_input_focus(client), nullptr));
    EXPECT_NE(xcb_connection_has_error(client), 0);
    xcb_disconnect(client);
}

// A socket that only looks like a display: one no root process listens at, and one that never answers.
// A listening socket of this process at `path` that answers nothing; -1 when it cannot listen.
int listenAt(const stdfs::path& path) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0) {
        return -1;
    }
    return listener;
}

TEST(XDisplayServerRefusals, ASocketThatIsNoRootXServerIsUnreachableInTime) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to own the socket";
    }
    const stdfs::path folder = stdfs::temp_directory_path() / ("x-refusals-" + std::to_string(::getpid()));
    stdfs::create_directories(folder);
    const auto path = folder / "X9";
    const int listener = listenAt(path);
    ASSERT_GE(listener, 0);

    auto socket = connectToRootXServer(path);
    ASSERT_TRUE(socket.has_value());
    const auto started = std::chrono::steady_clock::now();
    const auto display = openXDisplay(std::move(*socket), std::nullopt);
    EXPECT_EQ(display.error(), DisplayError::unreachable);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    ASSERT_EQ(::chown(path.c_str(), 1, 1), 0);
    EXPECT_EQ(connectToRootXServer(path).error(), DisplayError::unreachable) << "a socket file not root's";
    EXPECT_EQ(connectToRootXServer(folder / "X8").error(), DisplayError::unreachable) << "no socket";
    ::close(listener);
    stdfs::remove_all(folder);
}

// A server that closed its end before the first question: the X library's write meets a broken pipe,
// which must come back as an answer and not end the asking process with SIGPIPE.
TEST(XDisplayServerRefusals, AServerThatHungUpIsUnreachableAndEndsNobody) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to own the socket";
    }
    const stdfs::path folder = stdfs::temp_directory_path() / ("x-hung-up-" + std::to_string(::getpid()));
    stdfs::create_directories(folder);
    const auto path = folder / "X9";
    const int listener = listenAt(path);
    ASSERT_GE(listener, 0);

    auto socket = connectToRootXServer(path);
    ASSERT_TRUE(socket.has_value());
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    ::close(accepted);
    const auto display = openXDisplay(std::move(*socket), std::nullopt);
    EXPECT_EQ(display.error(), DisplayError::unreachable);
    sigset_t pending;
    ::sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a broken pipe was left pending";
    ::close(listener);
    stdfs::remove_all(folder);
}

} // namespace
} // namespace quenlith::platform::display
