#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/proc/child_process.hpp"

namespace quenlith::testing {

// An Xvfb of a test's own, started without an authorization file (it then admits local clients of
// every user) and without TCP, on the first display number free.
//
// It never resets: an X server resets when its last client leaves, and closes whatever connection it
// accepted meanwhile, so a screen probe that ends just as a test's program connects would leave that
// program without a display.
//
// Xvfb finds that number by trying one after another, and an Xvfb trying a number replaces the
// socket file /tmp/.X11-unix/X<n> before it finds the number taken: two starting at the same moment
// (tests run side by side, each with a server of its own) can leave the first without its socket, so
// that no client reaches it. The tests' servers therefore start one at a time, under a lock that every
// test process takes, and each is handed over only once its own socket answers.
class XvfbServer {
public:
    XvfbServer();
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool running() const { return server_.has_value(); }
    // Why it is not running, for a skip message.
    const std::string& failure() const { return failure_; }
    const std::string& number() const { return number_; }
    std::string name() const { return ":" + number_; }
    std::filesystem::path socket() const { return "/tmp/.X11-unix/X" + number_; }

private:
    std::optional<platform::proc::Child> server_;
    std::string number_;
    std::string failure_;
};

} // namespace quenlith::testing
