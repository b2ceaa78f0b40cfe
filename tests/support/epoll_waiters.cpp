#include "support/epoll_waiters.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quenlith::testing {

std::vector<EpollWaiter> epollWaiters() {
    std::vector<EpollWaiter> waiters;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::string channel;
        std::getline(std::ifstream(entry.path() / "wchan"), channel);
        if (channel.find("epoll") == std::string::npos && channel.find("ep_poll") == std::string::npos) {
            continue;
        }
        // "<number> <epfd> <events> <maxevents> <timeout> ...": epoll_wait and epoll_pwait alike.
        std::string line;
        std::getline(std::ifstream(entry.path() / "syscall"), line);
        std::istringstream fields(line);
        std::string number, descriptor, events, maximum, timeout;
        if (!(fields >> number >> descriptor >> events >> maximum >> timeout) || !timeout.starts_with("0x")) {
            continue;
        }
        const auto value = static_cast<std::uint32_t>(std::stoull(timeout.substr(2), nullptr, 16));
        waiters.push_back({static_cast<pid_t>(std::stol(entry.path().filename().string())), static_cast<int>(value)});
    }
    return waiters;
}

} // namespace quenlith::testing
