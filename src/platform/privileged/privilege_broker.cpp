/*
 * Lets a root process under a test root play the part of the administrator prompt over a local
 * socket, and holds the client side that talks to it. A client opens a connection, makes one
 * synchronous call with an archived request and closes it again. On the other side the accept hook
 * checks the peer's user and gives the connection an object that takes the next scripted answer,
 * runs the command if approved, records the result and replies. The connections' objects share one
 * State with the broker, and its mutex guards the answer position and the record.
 */
#include "platform/privileged/privilege_broker.hpp"

#include <unistd.h>

#include "platform/locks/checked_mutex.hpp"
#include "platform/xpc/archive.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/listener.hpp"
#include "platform/xpc/service_client.hpp"

namespace quenlith::platform::privileged {
namespace {

constexpr const char* kSelector = "runCommand:withReply:";
constexpr const char* kLayoutSelector = "commandLayout:withReply:";
// Added to the command's own time limit while the client waits. DirectRunner allows a command two
// further spells of 5 seconds once its limit has passed, so the margin must stay above 10 seconds
// for a timeout to come back as the broker's answer and not as a lost call.
constexpr std::chrono::seconds kReplyGrace{30};

// The request as it crosses the socket. encode and decode must agree on the keys and on the unit,
// which is whole seconds.
struct BrokerRequest {
    static constexpr std::string_view className = "QuenlithPrivilegeRequest";
    static constexpr bool supportsSecureCoding = true;
    AdministratorRequest request;

    void encode(xpc::KeyedArchiver& archiver) const {
        archiver.encodeString("command", request.command);
        archiver.encodeString("prompt", request.prompt);
        archiver.encodeInt64("timeLimit", request.timeLimit.count());
    }
    static std::optional<BrokerRequest> decode(const xpc::KeyedUnarchiver& unarchiver) {
        auto command = unarchiver.decodeStringForKey("command");
        auto prompt = unarchiver.decodeStringForKey("prompt");
        const auto limit = unarchiver.decodeInt64ForKey("timeLimit");
        // The limits are checked again on the receiving side, as the sender is another process: 1
        // and 86400 pass, 0 and 86401 do not. An empty command or prompt is accepted as long as it
        // is present.
        if (!command || !prompt || limit <= 0 || limit > 86400) {
            return std::nullopt;
        }
        return BrokerRequest{AdministratorRequest{std::move(*command), std::move(*prompt), std::chrono::seconds(limit)}};
    }
};

// The outcome on its way back. The kind travels as its enumerator's number, so reordering
// AdministratorOutcome::Kind changes what the two sides say to each other.
struct BrokerReply {
    static constexpr std::string_view className = "QuenlithPrivilegeOutcome";
    static constexpr bool supportsSecureCoding = true;
    AdministratorOutcome outcome;

    void encode(xpc::KeyedArchiver& archiver) const {
        archiver.encodeInt32("kind", static_cast<std::int32_t>(outcome.kind));
        archiver.encodeInt32("status", outcome.status);
        archiver.encodeString("message", outcome.message);
    }
    static std::optional<BrokerReply> decode(const xpc::KeyedUnarchiver& unarchiver) {
        const auto kind = unarchiver.decodeInt32ForKey("kind");
        auto message = unarchiver.decodeStringForKey("message");
        // The number is tested before the cast, so only 0 to 3 become a Kind. The test relies on
        // failed being the last enumerator; one added after it would be refused here.
        if (kind < 0 || kind > static_cast<std::int32_t>(AdministratorOutcome::Kind::failed) || !message) {
            return std::nullopt;
        }
        return BrokerReply{AdministratorOutcome{static_cast<AdministratorOutcome::Kind>(kind),
                                                unarchiver.decodeInt32ForKey("status"), std::move(*message)}};
    }
};

// Asks for the Layout an approved command runs on: the broker's own, which its root starter gave it.
struct BrokerLayoutQuery {
    static constexpr std::string_view className = "QuenlithPrivilegeLayoutQuery";
    static constexpr bool supportsSecureCoding = true;

    // The query has no fields, so nothing is written and decoding always succeeds; its class name
    // alone tells it apart.
    void encode(xpc::KeyedArchiver&) const {}
    static std::optional<BrokerLayoutQuery> decode(const xpc::KeyedUnarchiver&) { return BrokerLayoutQuery{}; }
};

struct BrokerLayout {
    static constexpr std::string_view className = "QuenlithPrivilegeLayout";
    static constexpr bool supportsSecureCoding = true;
    std::string root;
    std::string tools;

    void encode(xpc::KeyedArchiver& archiver) const {
        archiver.encodeString("root", root);
        archiver.encodeString("tools", tools);
    }
    static std::optional<BrokerLayout> decode(const xpc::KeyedUnarchiver& unarchiver) {
        auto root = unarchiver.decodeStringForKey("root");
        auto tools = unarchiver.decodeStringForKey("tools");
        // Both paths must be absolute, since a relative one would be resolved against the working
        // directory of whichever process used it. A refusal here makes the client fall back to the
        // fixed locations.
        if (!root || !tools || !root->starts_with('/') || !tools->starts_with('/')) {
            return std::nullopt;
        }
        return BrokerLayout{std::move(*root), std::move(*tools)};
    }
};

// Used by both ends, as the client's remote interface and the listener's exported one, so the
// selectors and argument classes cannot drift apart.
xpc::InterfaceDescription brokerInterface() {
    return xpc::InterfaceDescription("QuenlithPrivilegeBroker",
                                     {{kSelector, xpc::ArgumentDescription::object(BrokerRequest::className),
                                       xpc::ArgumentDescription::object(BrokerReply::className)},
                                      {kLayoutSelector, xpc::ArgumentDescription::object(BrokerLayoutQuery::className),
                                       xpc::ArgumentDescription::object(BrokerLayout::className)}});
}

// A connection to the broker at `socket`, which must be root's behind a root-owned folder.
std::expected<std::shared_ptr<xpc::Connection>, std::string> connectToBroker(const std::filesystem::path& socket) {
    xpc::ConnectOptions options;
    options.server = xpc::ServerRequirement{0, true, {}, {}};
    auto connection = xpc::connectToService(socket, options);
    if (!connection) {
        return std::unexpected("cannot reach the privilege broker: " + connection.error().message);
    }
    (*connection)->setRemoteInterface(brokerInterface());
    (*connection)->resume();
    return *connection;
}

} // namespace

// Shared by the broker, its accept hook and each BrokerObject, so it lives on while one of them
// still holds it. The user, layout, answers and callback are set before the listener resumes and
// not changed afterwards; `next` and `served` change later and are touched under the mutex.
struct PrivilegeBroker::State {
    uid_t allowedUid = 0;
    layout::Layout layout;
    mutable platform::locks::CheckedMutex mutex;
    std::vector<BrokerAnswer> answers;
    std::size_t next = 0;
    std::vector<Served> served;
    std::function<void(const Served&)> onServed;

    BrokerAnswer nextAnswer() {
        platform::locks::LockGuard lock(mutex);
        // Needs at least one answer, because size() - 1 would wrap round on an empty list; start()
        // sees to that. With dismiss and approve listed, the first call gets dismiss and every
        // later one approve.
        const auto answer = answers[std::min(next, answers.size() - 1)];
        ++next;
        return answer;
    }
    void record(const Served& item) {
        {
            platform::locks::LockGuard lock(mutex);
            served.push_back(item);
        }
        // Called after the lock is released, so the callback may call served(), which takes the
        // same mutex.
        if (onServed) {
            onServed(item);
        }
    }
};

namespace {

// The object a client's calls land on. Each accepted connection gets its own, but they draw on one
// State, so the scripted answers are used up across connections and not per client.
class BrokerObject final : public xpc::ExportedObject {
public:
    explicit BrokerObject(std::shared_ptr<PrivilegeBroker::State> state) : state_(std::move(state)) {}

    void handleCall(const xpc::MethodDescription& method, xpc::ArchiveValue argument, xpc::ReplyBlock reply) override {
        // Answered before the answers are touched: asking for the layout neither uses one up nor
        // appears in the record.
        if (method.selector == kLayoutSelector) {
            reply(xpc::archive(BrokerLayout{state_->layout.root().string(), state_->layout.toolDirectory().string()}));
            return;
        }
        auto request = xpc::unarchive<BrokerRequest>(argument);
        // A request that does not decode is failed without using up an answer, so the script of
        // answers stays in step with the valid requests.
        if (!request) {
            reply.fail(xpc::error_code::replyInvalid, "not a privilege request");
            return;
        }
        const auto answer = state_->nextAnswer();
        AdministratorOutcome outcome;
        switch (answer) {
        case BrokerAnswer::approve:
            // Runs on the calling thread and returns only when the command has ended, so the reply
            // can be as late as the request's time limit plus the grace spells.
            outcome = DirectRunner().run(request->request);
            break;
        case BrokerAnswer::dismiss:
            outcome = AdministratorOutcome{AdministratorOutcome::Kind::dismissed, 0, {}};
            break;
        case BrokerAnswer::deny:
            outcome = AdministratorOutcome{AdministratorOutcome::Kind::notAuthorised, 0, {}};
            break;
        }
        // Recorded before the reply goes out, so a client that has its answer can rely on the
        // request being in served().
        state_->record(PrivilegeBroker::Served{request->request, answer, outcome});
        reply(xpc::archive(BrokerReply{outcome}));
    }

private:
    std::shared_ptr<PrivilegeBroker::State> state_;
};

} // namespace

// The match is exact and case-sensitive: "approve" is known, "Approve" gives no value.
std::optional<BrokerAnswer> brokerAnswerNamed(std::string_view name) {
    if (name == "approve") {
        return BrokerAnswer::approve;
    }
    if (name == "dismiss") {
        return BrokerAnswer::dismiss;
    }
    if (name == "deny") {
        return BrokerAnswer::deny;
    }
    return std::nullopt;
}

const char* brokerAnswerName(BrokerAnswer answer) {
    switch (answer) {
    case BrokerAnswer::approve:
        return "approve";
    case BrokerAnswer::dismiss:
        return "dismiss";
    case BrokerAnswer::deny:
        return "deny";
    }
    // Reached only by a value outside the enumeration; it is given the name of an answer that runs
    // nothing.
    return "deny";
}

std::filesystem::path privilegeBrokerSocket(const layout::Layout& layout) {
    return layout.serviceSocket("com.quenlith.privilege-broker");
}

PrivilegeBroker::PrivilegeBroker(std::shared_ptr<State> state, std::shared_ptr<xpc::Listener> listener)
    : state_(std::move(state)), listener_(std::move(listener)) {}

// Only the listener is shut down here. A call still in progress keeps the State alive through its
// BrokerObject.
PrivilegeBroker::~PrivilegeBroker() {
    if (listener_) {
        listener_->invalidate();
    }
}

std::expected<std::unique_ptr<PrivilegeBroker>, std::string>
PrivilegeBroker::start(const layout::Layout& layout, uid_t allowedUid, std::vector<BrokerAnswer> answers,
                       std::function<void(const Served&)> onServed) {
    // Both refusals come before a socket is made, so a failed start leaves nothing behind.
    if (layout.root() == std::filesystem::path("/")) {
        return std::unexpected("the privilege broker only serves a test root");
    }
    if (::geteuid() != 0) {
        return std::unexpected("the privilege broker must run as root");
    }
    // An empty list means approve everything, and it also gives nextAnswer() the one element it
    // needs.
    if (answers.empty()) {
        answers.push_back(BrokerAnswer::approve);
    }
    auto state = std::make_shared<State>();
    state->allowedUid = allowedUid;
    state->layout = layout;
    state->answers = std::move(answers);
    state->onServed = std::move(onServed);
    auto listener = xpc::Listener::atPath(privilegeBrokerSocket(layout), 0755);
    if (!listener) {
        return std::unexpected("cannot listen: " + listener.error().message);
    }
    (*listener)->setAcceptHook([state](const std::shared_ptr<xpc::Connection>& connection) {
        const uid_t peer = connection->peer().uid;
        // Root is let in besides the allowed user: with allowedUid 501, users 501 and 0 are
        // accepted and 1000 is refused. The hook is set before the listener resumes, so no
        // connection is taken without this test.
        if (peer != state->allowedUid && peer != 0) {
            return false;
        }
        connection->setExportedInterface(brokerInterface());
        connection->setExportedObject(std::make_shared<BrokerObject>(state));
        return true;
    });
    (*listener)->resume();
    // The constructor is private, which std::make_unique cannot reach, hence the plain new. The
    // hook holds its own copy of the state pointer, so moving this one is fine.
    return std::unique_ptr<PrivilegeBroker>(new PrivilegeBroker(std::move(state), std::move(*listener)));
}

// Returns a copy made under the lock, so the caller can walk it while further requests come in.
std::vector<PrivilegeBroker::Served> PrivilegeBroker::served() const {
    platform::locks::LockGuard lock(state_->mutex);
    return state_->served;
}

// Does not throw a broker problem at the caller: no connection, no reply in time and an
// undecodable reply all become kind failed with a message that tells them apart. For a limit of 60
// seconds it waits up to 90.
AdministratorOutcome askBroker(const std::filesystem::path& socket, const AdministratorRequest& request) {
    auto connection = connectToBroker(socket);
    if (!connection) {
        return AdministratorOutcome{AdministratorOutcome::Kind::failed, 0, connection.error()};
    }
    auto result = (*connection)->callSync(kSelector, xpc::archive(BrokerRequest{request}),
                                          request.timeLimit + kReplyGrace);
    (*connection)->invalidate();
    if (!result) {
        return AdministratorOutcome{AdministratorOutcome::Kind::failed, 0,
                                    "the privilege broker did not answer: " + result.error().message};
    }
    auto reply = xpc::unarchive<BrokerReply>(*result);
    if (!reply) {
        return AdministratorOutcome{AdministratorOutcome::Kind::failed, 0, "the privilege broker's answer is invalid"};
    }
    return reply->outcome;
}

// Opens a connection of its own, apart from the one that later runs the command. It waits only for
// the grace time, as no command runs for this call.
layout::Layout brokerCommandLayout(const std::filesystem::path& socket) {
    auto connection = connectToBroker(socket);
    if (!connection) {
        return layout::Layout();
    }
    auto result = (*connection)->callSync(kLayoutSelector, xpc::archive(BrokerLayoutQuery{}), kReplyGrace);
    (*connection)->invalidate();
    // A failed call and a reply that does not decode both end up as no value, so one test below
    // covers them.
    const auto reply = result ? xpc::unarchive<BrokerLayout>(*result) : std::nullopt;
    if (!reply) {
        return layout::Layout();
    }
    return layout::Layout(reply->root, std::filesystem::path(reply->tools));
}

} // namespace quenlith::platform::privileged
