#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/xpc/connection.hpp"
#include "platform/xpc/listener.hpp"
#include "policy_shared/protocol/policy_hello_messages.hpp"
#include "policy_shared/protocol/policy_browser_health_messages.hpp"
#include "policy_shared/protocol/policy_status_messages.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"

namespace quenlith::testing {

// The daemon's service as a test scripts it: a listener at a socket of the test's own, on the real
// transport, exporting the daemon's operational interface and calling the controller interface back.
// Each selector answers what its script says; the hello answers "ok" with the configured capabilities
// unless scripted otherwise. It counts connections, hellos and calls, and keeps every argument.
class ScriptedDaemon {
public:
    // What one call gets.
    struct Answer {
        std::optional<platform::xpc::ArchiveValue> value; // none: never answered (the caller's deadline runs out)
        std::chrono::milliseconds delay{0};                // answer this much later, from another thread
        bool dropConnection = false;                       // close the connection instead of answering
        bool ending = false; // refuse the call as an instance that has begun to exit refuses it
    };
    using Script = std::function<Answer(const platform::xpc::ArchiveValue& argument)>;

    static Answer reply(platform::xpc::ArchiveValue value, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        return Answer{std::move(value), delay, false};
    }
    template <class M>
    static Answer reply(const M& message, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        return Answer{platform::xpc::archive(message), delay, false};
    }
    static Answer silence() { return Answer{}; }
    static Answer drop() { return Answer{std::nullopt, std::chrono::milliseconds(0), true}; }
    static Answer ending() { return Answer{std::nullopt, std::chrono::milliseconds(0), false, true}; }

    // Listens at `socket` (its folder is made).
    explicit ScriptedDaemon(std::filesystem::path socket);
    ~ScriptedDaemon();
    ScriptedDaemon(const ScriptedDaemon&) = delete;
    ScriptedDaemon& operator=(const ScriptedDaemon&) = delete;

    const std::filesystem::path& socket() const { return socket_; }

    // The capabilities of the default hello.
    void setCapabilities(std::vector<std::string> capabilities);
    static std::vector<std::string> allCapabilities();
    // The default hello: "ok", selected minor 0, build 47, the capabilities.
    policy::PolicyServiceHelloV1 hello() const;

    // Scripts `selector` (the negotiate selector included). Unscripted operations answer a
    // PolicyOperationResultV1 "ok"; an unscripted status a ready idle status.
    void on(std::string_view selector, Script script);
    // Answers these in turn, one per call; the last one repeats.
    void sequence(std::string_view selector, std::vector<Answer> answers);

    // The status an idle, ready daemon answers.
    static policy::PolicyStatusResponseV1 idleStatus(bool detailsAuthorized = true);
    static policy::PolicyOperationResultV1 result(std::string_view code, std::int64_t sessionRevision = 0,
                                                  std::optional<std::string> transactionID = std::nullopt);
    static policy::PolicyOperationResultV1 result(policy::PolicyResultCode code, std::int64_t sessionRevision = 0,
                                                  std::optional<std::string> transactionID = std::nullopt);

    int connections() const;
    int hellos() const;
    int calls(std::string_view selector) const;
    // The delayed answers (Answer::delay) sent so far: a test that means "the late reply has come"
    // waits for this.
    int delayedRepliesSent() const;
    // The arguments `selector` was called with, in order.
    std::vector<platform::xpc::ArchiveValue> arguments(std::string_view selector) const;
    template <class M>
    std::optional<M> lastArgument(std::string_view selector) const {
        const auto all = arguments(selector);
        return all.empty() ? std::nullopt : platform::xpc::unarchive<M>(all.back());
    }

    // Closes every connection from this side: a client sees its pending calls interrupted.
    void dropConnections();
    // Calls `prepareForProductMaintenance:withReply:` back on the newest connection.
    platform::xpc::CallResult callController(const std::string& transactionID,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // A client connection to this daemon with no server requirement, suspended.
    std::expected<std::shared_ptr<platform::xpc::Connection>, int> connect() const;

    struct Served;
    struct Gate;

private:
    Answer answer(const std::string& selector, const platform::xpc::ArchiveValue& argument);
    void serve(const std::string& selector, const platform::xpc::ArchiveValue& argument, platform::xpc::ReplyBlock reply,
               const std::shared_ptr<platform::xpc::Connection>& connection);

    std::filesystem::path socket_;
    std::shared_ptr<platform::xpc::Listener> listener_;
    mutable std::mutex mutex_;
    std::vector<std::string> capabilities_;
    std::map<std::string, Script, std::less<>> scripts_;
    std::map<std::string, std::vector<platform::xpc::ArchiveValue>, std::less<>> arguments_;
    std::vector<std::shared_ptr<platform::xpc::Connection>> connections_;
    int hellos_ = 0;
    std::vector<std::thread> delayed_;
    int delayedSent_ = 0;
    std::vector<platform::xpc::ReplyBlock> held_;
    std::shared_ptr<Gate> gate_;
};

} // namespace quenlith::testing
