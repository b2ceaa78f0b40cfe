#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/json/value.hpp"
#include "platform/layout/layout.hpp"
#include "policy_identity/policy_installed_code.hpp"
#include "policy_identity/policy_peer_verifier.hpp"

namespace quenlith::native_host::testing {

// Guardian's part for the stand-in agent, which no Guardian started: the check Guardian makes of a
// user's process on that user's behalf (PolicyPeerVerifier::vouchForUserProcess, the very code), made
// by this test process (root) for whoever connects to `socket`, as that connection's user. One
// question per connection: "<pid> <start identity> <signing identifier>\n", answered with one JSON line,
// the vouched code or {"refused": why}; or Guardian's check of an installed program, which the user may
// not read (PolicyInstalledCode::check, the very code): "installed <signing identifier> <requirement>\n",
// answered the same way.
class GuardianStandIn {
public:
    GuardianStandIn(const platform::layout::Layout& layout, std::filesystem::path socket)
        : layout_(layout), verifier_(layout, nullptr), socket_(std::move(socket)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::chmod(socket_.c_str(), 0666) != 0 || ::listen(listener_, 8) != 0) {
            throw std::runtime_error("cannot serve the stand-in Guardian");
        }
        server_ = std::thread([this] { serve(); });
    }
    ~GuardianStandIn() {
        ::shutdown(listener_, SHUT_RDWR);
        server_.join();
        ::close(listener_);
    }
    const std::filesystem::path& socket() const { return socket_; }

private:
    void serve() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            answer(fd);
            ::close(fd);
        }
    }
    void answer(int fd) const {
        ucred asker{};
        socklen_t length = sizeof asker;
        std::string question;
        char byte = 0;
        while (question.size() < 512 && ::read(fd, &byte, 1) == 1 && byte != '\n') {
            question.push_back(byte);
        }
        platform::json::Value reply;
        std::int32_t pid = 0;
        long long start = 0;
        char identifier[256] = {};
        static constexpr std::string_view kInstalled = "installed ";
        const auto installedSpace = question.find(' ', kInstalled.size());
        if (question.starts_with(kInstalled) && installedSpace != std::string::npos) {
            const auto checked = policyd::PolicyInstalledCode::check(
                layout_, question.substr(kInstalled.size(), installedSpace - kInstalled.size()),
                question.substr(installedSpace + 1));
            reply = checked ? platform::json::Value{{"identifier", checked->signingIdentifier},
                                                    {"cd_hash", checked->cdHash},
                                                    {"executable", checked->executable.string()},
                                                    {"code", checked->code.string()}}
                            : platform::json::Value{{"refused", checked.error()}};
        } else if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &asker, &length) != 0 ||
            std::sscanf(question.c_str(), "%d %lld %255s", &pid, &start, identifier) != 3) {
            reply = platform::json::Value{{"refused", "unreadable question"}};
        } else if (const auto vouched = verifier_.vouchForUserProcess(pid, start, asker.uid, identifier)) {
            reply = platform::json::Value{{"identifier", vouched->signingIdentifier},
                                          {"cd_hash", vouched->cdHash},
                                          {"executable", vouched->executable.string()},
                                          {"code", vouched->code.string()}};
        } else {
            reply = platform::json::Value{{"refused", std::string(platform::xpc::toString(vouched.error().reason))}};
        }
        const std::string line = reply.dump() + "\n";
        (void)!::write(fd, line.data(), line.size());
    }

    platform::layout::Layout layout_;
    policyd::PolicyPeerVerifier verifier_;
    std::filesystem::path socket_;
    int listener_ = -1;
    std::thread server_;
};

} // namespace quenlith::native_host::testing
