#include "app_backend/single_instance.hpp"

namespace quenlith::app {

std::optional<pid_t> singleInstanceHandOver(pid_t self, const std::vector<platform::workspace::RunningApplication>& copies) {
    const platform::workspace::RunningApplication* lowest = nullptr;
    for (const auto& copy : copies) {
        if (copy.pid == self || copy.terminated) {
            continue;
        }
        if (lowest == nullptr || copy.pid < lowest->pid) {
            lowest = &copy;
        }
    }
    if (lowest != nullptr && lowest->pid < self) {
        return lowest->pid;
    }
    return std::nullopt;
}

} // namespace quenlith::app
