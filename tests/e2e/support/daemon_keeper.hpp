#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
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
    // What becomes of the connections the keeper opened before the fresh one.
    enum class Older {
        // Each is closed once the next is open.
        closed,
        // Kept open (the oldest closed beyond 16, before the daemon's 10 s hello deadline drops it), and
        // no more are opened once the daemon asked one of them to prepare for maintenance. The daemon asks
        // every connection of the user's application, and one closed while asked counts as refusing: a
        // test that runs a product update under the keeper would fail at random on a rotating keeper.
        keptThroughMaintenance,
    };

    explicit DaemonKeeper(const std::shared_ptr<RemotePeer>& peer, Older older = Older::closed) : peer_(peer) {
        thread_ = std::thread([this, older] {
            constexpr std::size_t mostKept = 16;
            std::deque<DaemonLink> held;
            auto asked = [&held] {
                return std::ranges::any_of(held, [](DaemonLink& link) { return !link.maintenanceRequests().empty(); });
            };
            try {
                while (!stop_) {
                    const auto next = std::chrono::steady_clock::now() + 500ms;
                    if (older == Older::closed || !asked()) {
                        if (auto fresh = peer_->connect(5s)) {
                            const std::size_t keep = older == Older::closed ? 0 : mostKept - 1;
                            while (held.size() > keep) {
                                held.front().close();
                                held.pop_front();
                            }
                            held.push_back(std::move(*fresh));
                        }
                    }
                    while (!stop_ && std::chrono::steady_clock::now() < next) {
                        std::this_thread::sleep_for(50ms);
                    }
                }
                for (auto& link : held) {
                    link.close();
                }
            } catch (const std::runtime_error&) {
                // The peer is gone (an application asked to quit ends): nothing left to keep.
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
