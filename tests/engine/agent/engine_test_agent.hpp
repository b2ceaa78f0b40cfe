#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_control_socket.hpp"
#include "platform/json/value.hpp"
#include "platform/layout/layout.hpp"
#include "platform/xpc/listener.hpp"

namespace quenlith::engine::test {

// A stand-in runtime agent for tests: it serves the control socket and the preparation service
// `QuenlithEngineXPC` with scripted answers and keeps every request it receives (and appends each one
// to a log file when given one). Unscripted control paths answer 400 {"error":
// "unsupported_runtime_operation"}, an unscripted preparation {"status":"success"}.
class EngineTestAgent {
public:
    struct Answer {
        // The reply envelope, or raw reply bytes; neither: never answered.
        std::optional<platform::json::Value> envelope;
        std::optional<std::string> raw;
        std::chrono::milliseconds delay{0}; // answered this much later, from another thread

        static Answer reply(int status, platform::json::Value payload, std::chrono::milliseconds delay = {});
        static Answer bytes(std::string raw);
        static Answer never() { return Answer{}; }
    };

    struct Options {
        std::filesystem::path controlSocket;  // empty: the product's place under `layout`
        engine::EnginePeerCheck verifyClient; // none: the product's check (the signed application)
        // The preparation service's socket; empty: the per-user service of `layout`.
        std::filesystem::path prepareSocket;
        bool checkPreparationClients = true; // the product's check: the signed application of this user
        platform::layout::Layout layout = platform::layout::Layout::fromEnvironment();
        std::chrono::milliseconds deadline{15000};
        std::filesystem::path log; // one JSON line per request received; empty: none
    };

    explicit EngineTestAgent(Options options);
    ~EngineTestAgent();
    EngineTestAgent(const EngineTestAgent&) = delete;
    EngineTestAgent& operator=(const EngineTestAgent&) = delete;

    // Starts both services; the error's description when either fails.
    std::optional<std::string> start();
    void stop();

    void answer(const std::string& path, Answer answer);
    void answerPreparation(Answer answer);
    // {"routes": {path: answer}, "prepare": answer}, an answer being {"status", "payload"} (and
    // optionally "delay_ms"), {"raw": text} or {"never": true}.
    void loadScript(const platform::json::Value& script);

    // Every control request as received: its JSON, or the raw text when it is no JSON.
    std::vector<platform::json::Value> requests() const;
    std::size_t requestsFor(const std::string& path) const;
    // Every preparation body received.
    std::vector<std::string> preparations() const;

    const std::filesystem::path& controlSocket() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<engine::EngineControlSocket> control_;
    std::shared_ptr<platform::xpc::Listener> listener_;
};

} // namespace quenlith::engine::test
