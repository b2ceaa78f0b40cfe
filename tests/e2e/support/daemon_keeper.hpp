#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "remote_peer.hpp"

namespace quenlith::testing::guardian {

using namespace std::chrono_literals;

// An idle daemon ends itself once its connections are older than 2 s. A test that takes its time keeps
// it up by opening a fresh connection from `peer` every half second (during the daemon's first 180 s a
// young connection holds the idle exit). The half seconds are counted from the start of each attempt:
// on a loaded machine a slow connect does not stretch the gap between two fresh connections.
class DaemonKeeper {
public:
    explicit DaemonKeeper(const std::shared_ptr<RemotePeer>& peer) : peer_(peer) {
        thread_ = std::thread([this] {
            std::optional<DaemonLink> previous;
            while (!stop_) {
                const auto next = std::chrono::steady_clock::now() + 500ms;
                try {
                    if (auto fresh = peer_->connect(5s)) {
                        if (previous) {
                            previous->close();
                        }
                        previous = std::move(*fresh);
                    }
                } catch (const std::runtime_error&) {
                    // The peer is gone (an application asked to quit ends): nothing left to keep.
                    previous.reset();
                    return;
                }
                while (!stop_ && std::chrono::steady_clock::now() < next) {
                    std::this_thread::sleep_for(50ms);
                }
            }
            try {
                if (previous) {
                    previous->close();
                }
            } catch (const std::runtime_error&) {
            }
        });
    }
    ~DaemonKeeper() {
        stop_ = true;
        thread_.join();
    }

private:
    std::shared_ptr<RemotePeer> peer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace quenlith::testing::guardian
