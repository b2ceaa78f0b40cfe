/*
 * Answers engine requests with scripted replies and records what was asked, over two channels: a
 * control socket and an XPC preparation service. On both, a request is recorded and its answer
 * copied under one mutex, then logged, then sent at once, sent after a delay from a detached
 * thread, or held without a reply. The answers and records live in a shared state that the control
 * handler and the accept hook reference weakly, while each preparation service owns a share of it.
 * Answers can be set before or after start(), but controlSocket() needs start() to have run.
 */
#include "agent/engine_test_agent.hpp"

#include <unistd.h>

#include <fstream>
#include <thread>

#include "engine/engine_contract.hpp"
#include "engine/quenlith_engine_xpc.hpp"
#include "platform/xpc/code_signing_peer.hpp"

namespace quenlith::engine::test {

namespace xpc = platform::xpc;
using Value = platform::json::Value;

// The status travels inside the JSON, so reply(503, {}) with a 200 ms delay sends an object with
// "status" 503 and its payload, 200 ms after the request.
EngineTestAgent::Answer EngineTestAgent::Answer::reply(int status, Value payload, std::chrono::milliseconds delay) {
    return Answer{Value{{"status", status}, {"payload", std::move(payload)}}, std::nullopt, delay};
}

// Sent exactly as given, with no envelope around it, so a test can also answer with malformed
// JSON.
EngineTestAgent::Answer EngineTestAgent::Answer::bytes(std::string raw) { return Answer{std::nullopt, std::move(raw), {}}; }

// The mutex guards everything here except the options, which the constructor sets before any
// handler exists and which are only read afterwards.
struct EngineTestAgent::Shared {
    Options options;
    mutable std::mutex mutex;
    std::map<std::string, Answer> routes;
    Answer preparation = Answer::reply(200, Value{{"status", "success"}});
    std::vector<Value> requests;
    std::vector<std::string> preparations;
    std::vector<engine::EngineControlSocket::ReplyFunction> heldControl;
    std::vector<xpc::ReplyBlock> heldPreparations;

    void log(const Value& line) {
        // An empty path turns logging off. The file is opened and closed for each line, so a line
        // can be read by another process as soon as log() returns.
        if (!options.log.empty()) {
            std::ofstream(options.log, std::ios::app) << line.dump() << "\n";
        }
    }

    // The bytes an answer sends, or none for one that is never sent.
    static std::optional<std::string> bytesOf(const Answer& answer) {
        // Raw bytes win over an envelope when both are set.
        if (answer.raw) {
            return answer.raw;
        }
        if (answer.envelope) {
            return answer.envelope->dump();
        }
        return std::nullopt;
    }
};

namespace {

class PreparationService final : public xpc::ExportedObject {
public:
    explicit PreparationService(std::shared_ptr<EngineTestAgent::Shared> shared) : shared_(std::move(shared)) {}

    void handleCall(const xpc::MethodDescription&, xpc::ArchiveValue argument, xpc::ReplyBlock reply) override {
        std::string body;
        // An argument that is not binary is recorded as an empty body and still answered.
        if (argument.is_binary()) {
            body.assign(argument.get_binary().begin(), argument.get_binary().end());
        }
        EngineTestAgent::Answer answer;
        {
            // The answer is copied, so a later answerPreparation() does not change this call, and
            // the reply is sent without the mutex held.
            std::lock_guard guard(shared_->mutex);
            shared_->preparations.push_back(body);
            answer = shared_->preparation;
        }
        shared_->log(Value{{"channel", "prepare"}, {"body", body}});
        const auto bytes = EngineTestAgent::Shared::bytesOf(answer);
        if (!bytes) {
            std::lock_guard guard(shared_->mutex);
            shared_->heldPreparations.push_back(reply);
            return;
        }
        // Captures copies, because the delayed thread may run after handleCall() has returned.
        auto send = [reply, data = *bytes] { reply(xpc::ArchiveValue::binary(std::vector<std::uint8_t>(data.begin(), data.end()))); };
        if (answer.delay.count() > 0) {
            std::thread([send, delay = answer.delay] {
                std::this_thread::sleep_for(delay);
                send();
            }).detach();
        } else {
            send();
        }
    }

private:
    std::shared_ptr<EngineTestAgent::Shared> shared_;
};

// An empty spec means status 200 with an empty object. {"never": true} leaves both fields unset,
// so the request is held and its delay ignored; a "raw" string beside it still wins.
EngineTestAgent::Answer answerOf(const Value& spec) {
    EngineTestAgent::Answer answer;
    if (spec.contains("raw") && spec["raw"].is_string()) {
        answer.raw = spec["raw"].get<std::string>();
    } else if (!spec.value("never", false)) {
        answer.envelope = Value{{"status", spec.value("status", 200)}, {"payload", spec.value("payload", Value::object())}};
    }
    answer.delay = std::chrono::milliseconds(spec.value("delay_ms", 0));
    return answer;
}

} // namespace

EngineTestAgent::EngineTestAgent(Options options) : shared_(std::make_shared<Shared>()) {
    shared_->options = std::move(options);
}

EngineTestAgent::~EngineTestAgent() { stop(); }

// The socket object is created in start() and kept by stop(), so the path stays readable after
// stopping.
const std::filesystem::path& EngineTestAgent::controlSocket() const { return control_->socketPath(); }

// Returns nothing on success, otherwise which channel failed and why. If the preparation service
// fails, the control socket stays up until stop() or the destructor.
std::optional<std::string> EngineTestAgent::start() {
    const auto& options = shared_->options;
    engine::EngineControlSocket::Options control;
    control.socketPath = options.controlSocket;
    control.requestDeadline = options.deadline;
    control.verifyClient = options.verifyClient;
    control.layout = options.layout;
    control_ = std::make_unique<engine::EngineControlSocket>(std::move(control));
    std::weak_ptr<Shared> weak = shared_;
    const auto started = control_->start([weak](std::string request, engine::EngineControlSocket::ReplyFunction reply) {
        auto shared = weak.lock();
        if (!shared) {
            return;
        }
        // Parsing does not throw here: text that is not JSON is recorded as a JSON string, and its
        // path stays empty.
        auto decoded = Value::parse(request, nullptr, false);
        const Value entry = decoded.is_discarded() ? Value(request) : decoded;
        std::string path;
        if (entry.is_object() && entry.contains("path") && entry["path"].is_string()) {
            path = entry["path"].get<std::string>();
        }
        // A path without a route gets this 400, whereas preparation starts with a success answer.
        Answer answer = Answer::reply(400, Value{{"error", "unsupported_runtime_operation"}});
        {
            std::lock_guard guard(shared->mutex);
            shared->requests.push_back(entry);
            if (const auto it = shared->routes.find(path); it != shared->routes.end()) {
                answer = it->second;
            }
        }
        shared->log(Value{{"channel", "control"}, {"request", entry}});
        const auto bytes = Shared::bytesOf(answer);
        if (!bytes) {
            std::lock_guard guard(shared->mutex);
            shared->heldControl.push_back(reply);
            return;
        }
        if (answer.delay.count() > 0) {
            std::thread([reply, data = *bytes, delay = answer.delay] {
                std::this_thread::sleep_for(delay);
                reply(data);
            }).detach();
        } else {
            reply(*bytes);
        }
    });
    if (!started) {
        return "control socket: " + started.error().description();
    }

    // Without an explicit socket path, the service is registered for the current user under the
    // layout.
    auto listener = options.prepareSocket.empty()
                        ? xpc::Listener::forUserService(options.layout, ::getuid(), EngineContract::service)
                        : xpc::Listener::atPath(options.prepareSocket, 0700);
    if (!listener) {
        return "preparation service: " + listener.error().message;
    }
    listener_ = *listener;
    const bool check = options.checkPreparationClients;
    const auto layout = options.layout;
    listener_->setAcceptHook([weak, check, layout](const std::shared_ptr<xpc::Connection>& connection) {
        auto shared = weak.lock();
        if (!shared) {
            return false;
        }
        if (check) {
            // The product's rule: this user's signed application only.
            if (connection->peer().uid != ::getuid()) {
                return false;
            }
            // Reached only for this user's processes; the peer's code must then meet the
            // requirement for the application's identifier.
            const auto verifier = xpc::codeSigningPeerVerifier(layout);
            const auto demanded = EngineContract::requirement(EngineContract::applicationIdentifier);
            if (!connection->verifyAndPinPeer([&](const xpc::PeerIdentity& who) { return verifier(who, demanded); })) {
                return false;
            }
        }
        connection->setExportedInterface(QuenlithEngineXPC::interface());
        connection->setExportedObject(std::make_shared<PreparationService>(shared));
        return true;
    });
    // Resumed only once the hook is set, so no connection gets past it. The "listening" line
    // follows when both channels are up, so a log reader can wait for it.
    listener_->resume();
    shared_->log(Value{{"channel", "agent"}, {"event", "listening"}});
    return std::nullopt;
}

// Can run before start() or twice, as when a test stops the agent and the destructor follows.
void EngineTestAgent::stop() {
    if (control_) {
        control_->stop();
    }
    if (listener_) {
        listener_->invalidate();
        listener_.reset();
    }
}

void EngineTestAgent::answer(const std::string& path, Answer answer) {
    std::lock_guard guard(shared_->mutex);
    shared_->routes[path] = std::move(answer);
}

void EngineTestAgent::answerPreparation(Answer answer) {
    std::lock_guard guard(shared_->mutex);
    shared_->preparation = std::move(answer);
}

// Adds to the routes already set, replacing those with the same path; missing or non-object
// sections change nothing.
void EngineTestAgent::loadScript(const Value& script) {
    if (script.contains("routes") && script["routes"].is_object()) {
        for (const auto& [path, spec] : script["routes"].items()) {
            answer(path, answerOf(spec));
        }
    }
    if (script.contains("prepare") && script["prepare"].is_object()) {
        answerPreparation(answerOf(script["prepare"]));
    }
}

std::vector<Value> EngineTestAgent::requests() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->requests;
}

std::size_t EngineTestAgent::requestsFor(const std::string& path) const {
    std::lock_guard guard(shared_->mutex);
    std::size_t n = 0;
    for (const auto& r : shared_->requests) {
        // Unparsable requests were recorded as strings, and value() throws on anything but an
        // object, so the type is checked first.
        if (r.is_object() && r.value("path", "") == path) {
            ++n;
        }
    }
    return n;
}

std::vector<std::string> EngineTestAgent::preparations() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->preparations;
}

} // namespace quenlith::engine::test
