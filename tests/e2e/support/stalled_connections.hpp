#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace quenlith::testing::guardian {

// Connections to the agent's control socket that each take their greeting, send two of a request
// frame length's four bytes and then nothing, held at their number while the object lives: one the
// agent closes is stalled again at once. Made by this process, so they pass the agent's check of its
// client only where this process would.
class StalledConnections {
public:
    StalledConnections(std::filesystem::path socket, std::size_t count);
    ~StalledConnections();
    StalledConnections(const StalledConnections&) = delete;
    StalledConnections& operator=(const StalledConnections&) = delete;

    // How many the agent greeted when they were first made (all of them unless it refused some).
    std::size_t greeted() const { return greeted_; }
    // How many the agent has closed since.
    int closedByAgent() const { return closed_; }

    // One such connection; -1 when the agent did not greet it.
    static int stall(const std::filesystem::path& socket);

private:
    void keep();

    std::filesystem::path socket_;
    std::vector<int> open_; // the keeper's alone once it runs
    std::size_t greeted_ = 0;
    std::atomic<int> closed_{0};
    std::atomic<bool> done_{false};
    std::thread keeper_;
};

} // namespace quenlith::testing::guardian
