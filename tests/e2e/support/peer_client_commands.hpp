#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "platform/json/value.hpp"
#include "platform/layout/layout.hpp"
#include "policy_clients/policy_client.hpp"

namespace quenlith::testing::guardian {

// The product's own daemon client inside a test peer, driven over PeerProtocol with
// {"op": "client", "call": ...}:
//   "prepare" {"owner"}                                   -> {} | {"error", "description", "rejected": code}
//   "release" {"owner"}                                   -> {}
//   "arm" {"mode", "goal", "duration_minutes", "application_mode", "listed": [names], "timing_mode"}
//                                                         -> {"session_id", "session_revision"}
//   "status"                                              -> {"phase", "session_id", "session_revision", "mode"}
//   "stop" {"session_id", "revision"}                     -> {}
//   "receipt"                                             -> {"receipt": null | {"session_id", "completion_sequence",
//                                                              "owner_uid", "reason"}}
//   "acknowledge" (the receipt last fetched)              -> {}
// The client is made on first use: the daemon's connection as the product makes it, this process's
// uid, bundle and clocks, no browser protection and no model.
class PeerClientCommands {
public:
    explicit PeerClientCommands(platform::layout::Layout layout) : layout_(std::move(layout)) {}

    platform::json::Value handle(const platform::json::Value& request);

private:
    clients::PolicyClient& client();

    platform::layout::Layout layout_;
    std::mutex lock_;
    std::unique_ptr<clients::PolicyClient> client_;
    std::optional<policy::PolicyCompletionReceipt> receipt_;
};

} // namespace quenlith::testing::guardian
