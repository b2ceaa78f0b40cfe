/*
 * Carries the application's requests to the agent as JSON frames and answers status reads from a
 * cached copy corrected by the daemon's projection. Preparing, starting and cancelling are tied
 * together by a generation id: each step that opens or closes an episode replaces it, and work
 * begun under an older id compares its copy before changing shared state. Background refreshes
 * fill the cache, and a counter shared with their tasks lets the destructor wait for them.
 * Stopping a session bypasses the agent and goes to the daemon, with the cache used only to notice
 * that the session has changed.
 */
#include "engine/engine_client.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "engine/engine_contract.hpp"
#include "engine/quenlith_engine_xpc.hpp"
#include "platform/crypto/random.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/json/parse.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "platform/text/uuid_text.hpp"
#include "platform/xpc/code_signing_peer.hpp"
#include "policy_shared/domain/policy_session_projection_files.hpp"
#include "storage/quenlith_state_store.hpp"

namespace quenlith::engine {
namespace {

using neighbours::APIResponse;
using Value = platform::json::Value;

constexpr std::string_view kUnavailable = "The background engine is unavailable.";
constexpr std::string_view kCouldNotStart = "Could not start the background engine. Check Background Items and repair Quenlith.";
constexpr std::string_view kCouldNotEnd = "Could not end the session. Please try again.";
constexpr std::string_view kTooLarge = "The request body is too large.";

// A missing key or a value of another type is neither true nor false: isTrue and isFalse both
// return false for it. So !isFalse(r, "is_running") also covers a status that says nothing, such
// as the empty object the cache starts with.
bool isTrue(const Value& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool isFalse(const Value& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && !it->get<bool>();
}

// The cached status as a failed refresh leaves it: kept, but nothing of it is available.
void markUnavailable(Value& status) {
    status["engine_available"] = false;
    // Works on a copy, or on an empty object when the cached value is missing or has another type,
    // so the writes below meet an object.
    Value protection = status.contains("browser_protection") && status["browser_protection"].is_object()
                           ? status["browser_protection"]
                           : Value::object();
    protection["state"] = "unavailable";
    if (auto incidents = protection.find("incidents"); incidents != protection.end() && incidents->is_array()) {
        for (auto& entry : *incidents) {
            if (entry.is_object()) {
                entry["draining"] = false;
            }
        }
    }
    status["browser_protection"] = protection;
    if (auto browsers = status.find("browser"); browsers != status.end() && browsers->is_array()) {
        for (auto& entry : *browsers) {
            if (!entry.is_object()) {
                continue;
            }
            const auto state = entry.find("state");
            // Only states that claim a working or forming link are overwritten. Any other state
            // already describes a browser without one and is kept as the agent last reported it.
            if (state != entry.end() && state->is_string() && (*state == "ready" || *state == "connecting")) {
                entry["state"] = "internal_error";
            }
        }
    }
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can have.
std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

} // namespace

// Fills each empty hook with its default; the daemon has none and must be supplied. The default
// closures capture copies of the layout and deadline rather than this, so they do not depend on
// the client's address.
EngineClient::EngineClient(EngineClientEnvironment environment) : environment_(std::move(environment)) {
    background_->client = this;
    if (!environment_.clock) {
        environment_.clock = platform::clock::systemClock();
    }
    if (!environment_.dispatcher) {
        environment_.dispatcher = platform::dispatch::systemDispatcher();
    }
    if (!environment_.readProjection) {
        environment_.readProjection = [layout = environment_.layout]() {
            return policy::PolicySessionProjectionFiles(layout).read(::getuid());
        };
    }
    if (!environment_.mutateState) {
        environment_.mutateState = [](const std::function<void(Value&)>& change) {
            return storage::QuenlithStateStore::shared().mutate(change);
        };
    }
    // The agent is not dumpable: Guardian checks it on the application's behalf, once per connection.
    const auto voucher = platform::xpc::rememberingVoucher(clients::peerVoucher(environment_.daemon));
    // Control requests and the default preparation connection use the same voucher object, unless
    // the caller brought one for the control socket.
    if (!environment_.control.voucher) {
        environment_.control.voucher = voucher;
    }
    if (!environment_.connectPreparation) {
        environment_.connectPreparation = [layout = environment_.layout, deadline = environment_.preparationReplyDeadline,
                                           voucher]() {
            platform::xpc::ConnectOptions options;
            // The same limit is given to connecting here and to the reply wait in callAgent, so
            // with the default 15000 ms one preparation call may use it twice.
            options.deadline = deadline;
            options.server = platform::xpc::ServerRequirement{
                ::getuid(), false, EngineContract::requirement(EngineContract::service),
                platform::xpc::codeSigningPeerVerifier(layout),
                platform::xpc::vouchedCheck(voucher, std::string(EngineContract::service))};
            return platform::xpc::connectToUserService(layout, ::getuid(), EngineContract::service, options);
        };
    }
    preparationGeneration_ = platform::crypto::randomUUID();
    // Gives cachedStatus a starting point for its clock arithmetic, although no status has been
    // received yet.
    statusObservedAt_ = continuousNow();
}

// Paces the refreshes. Elapsed session time is computed from continuousNow instead, so the two
// readings must not be mixed.
double EngineClient::uptime() const { return environment_.clock->awakeUptimeSeconds(); }

// Empty when the clock gives no reading; callers then leave elapsed and remaining time as last
// reported.
std::optional<std::uint64_t> EngineClient::continuousNow() const { return environment_.clock->continuousNanoseconds(); }

std::string EngineClient::preparationGeneration() const {
    platform::locks::LockGuard guard(lock_);
    return preparationGeneration_;
}

// Goes straight to exchange: a start, stop or cancel path sent this way gets neither the daemon
// routing nor the generation bookkeeping of forward.
APIResponse EngineClient::passiveResponse(std::string_view path, std::string_view body) {
    return exchange(path, EngineContract::carriedBody(body));
}

APIResponse EngineClient::exchange(std::string_view path, const Value& carried) {
    Value request{{"path", path}, {"body", carried}};
    const std::string frame = EngineContract::encode(request);
    // A frame the socket would refuse to write is the body's fault, not the agent's.
    if (frame.size() > EngineContract::maximumBytes) {
        return failure(kTooLarge, 413);
    }
    const auto reply = EngineControlSocket::request(frame, environment_.control);
    if (!reply) {
        return failure(kUnavailable, 503);
    }
    return response(*reply);
}

APIResponse EngineClient::request(std::string_view path, std::string_view body) {
    return forward(path, EngineContract::carriedBody(body));
}

APIResponse EngineClient::forward(std::string_view path, const Value& carried) {
    // The carried body is ignored for a stop: what may be stopped is decided from the daemon's own
    // status.
    if (path == "/api/session/stop") {
        return stopNormalSession();
    }
    std::string generation;
    std::optional<std::string> owner;
    {
        platform::locks::LockGuard guard(lock_);
        if (path == "/api/session/start") {
            // The new id is set before the request leaves, so a refresh queued earlier cannot put
            // its idle answer over the session being started. The flag records that the agent may
            // have admitted a session, which makes finishPreparation insist on a confirmed cancel.
            preparationGeneration_ = platform::crypto::randomUUID();
            admissionAttempted_ = true;
        }
        // Both ids are copied before the exchange, because another thread may begin a new
        // preparation while the agent answers. They can differ: prepare takes id A, start moves
        // the generation to B, and a cancel then finishes B but releases the daemon connection
        // held under A.
        generation = preparationGeneration_;
        owner = preparationOwner_;
    }
    auto answer = exchange(path, carried);
    if (path == "/api/session/cancel-preparation") {
        const auto decoded = EngineContract::decode(answer.body);
        const bool confirmed = answer.status == 200 && decoded && decoded->contains("status") &&
                               (*decoded)["status"] == "cancelled";
        // finishPreparation stands first because it must run for an unconfirmed cancel too. The
        // connection is released only when the agent confirmed the cancel and no newer episode has
        // replaced this generation.
        if (finishPreparation(generation, confirmed) && confirmed && owner) {
            environment_.daemon->releasePreparationConnection(*owner);
        }
    }
    return answer;
}

// Opens an episode and returns its id, which also becomes the owner name under which the daemon
// holds the preparation connection. admissionAttempted_ is left alone, since an earlier start may
// still be undecided.
std::string EngineClient::beginPreparation() {
    platform::locks::LockGuard guard(lock_);
    preparationGeneration_ = platform::crypto::randomUUID();
    preparationOwner_ = preparationGeneration_;
    // While preparationCancelled_ is set, cachedStatus hides the browser fields of an idle status.
    // Clearing the flag alone would bring the cancelled episode's browser states back, so the idle
    // status is dropped first.
    if (preparationCancelled_ && isFalse(status_, "is_running")) {
        status_ = Value::object();
    }
    preparationCancelled_ = false;
    return preparationGeneration_;
}

// Closes the episode named by generation and returns whether it did. It refuses when a newer
// episode has begun, and when a start was attempted and the agent has not confirmed that it is
// idle, because a session may be running.
bool EngineClient::finishPreparation(const std::string& generation, bool confirmedIdle) {
    platform::locks::LockGuard guard(lock_);
    if (preparationGeneration_ != generation) {
        return false;
    }
    if (!confirmedIdle && admissionAttempted_) {
        return false;
    }
    // Replacing the id makes a refresh still in flight stale, so its late idle answer cannot
    // restore what was just cancelled.
    preparationGeneration_ = platform::crypto::randomUUID();
    preparationCancelled_ = true;
    if (confirmedIdle) {
        admissionAttempted_ = false;
    }
    return true;
}

// The daemon must prepare the runtime before the agent is asked. The lock is free during both
// calls, so every later change to shared state checks the generation again.
APIResponse EngineClient::prepare(std::string_view body) {
    const std::string generation = beginPreparation();
    if (auto prepared = environment_.daemon->prepareRuntime(generation); !prepared) {
        // Passes false because the agent was not asked and has confirmed nothing. The connection
        // is released even so, under the id that prepareRuntime was given.
        finishPreparation(generation, false);
        environment_.daemon->releasePreparationConnection(generation);
        return failure("Guardian could not prepare the background engine: " + prepared.error().description(), 503);
    }
    auto answer = callAgent(body);
    const auto decoded = EngineContract::decode(answer.body);
    // Success is read from the body's status word, not the numeric status. Waiting for browser
    // protection counts as success, so the episode stays open.
    const bool ok = decoded && decoded->contains("status") &&
                    ((*decoded)["status"] == "success" || (*decoded)["status"] == "waiting_for_browser_protection");
    if (ok) {
        platform::locks::LockGuard guard(lock_);
        // If a start or another prepare took over while the agent answered, the flag belongs to
        // that episode and must survive.
        if (preparationGeneration_ == generation) {
            admissionAttempted_ = false;
        }
    } else {
        finishPreparation(generation, false);
    }
    // callAgent's own failures are 503 and so release the connection too. An answer below 500
    // leaves it held, even when the preparation failed.
    if (answer.status >= 500) {
        environment_.daemon->releasePreparationConnection(generation);
    }
    return answer;
}

// One `prepare:withReply:` to the agent. The transport gives the call exactly one outcome: the reply,
// an error, the connection's end or the deadline.
APIResponse EngineClient::callAgent(std::string_view body) {
    auto connected = environment_.connectPreparation();
    if (!connected) {
        return failure(kCouldNotStart, 503);
    }
    const auto connection = *connected;
    // The connection arrives suspended, so the interface has to be set before resume lets messages
    // flow.
    connection->setRemoteInterface(QuenlithEngineXPC::interface());
    connection->resume();
    std::optional<std::string> reply;
    const auto proxy = connection->remoteObjectProxy();
    if (proxy && proxy->conformsTo(QuenlithEngineXPC::protocolName)) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());
        // The body travels as raw bytes, without the carriedBody conversion that control requests
        // get.
        const auto result = proxy->callSync(QuenlithEngineXPC::prepareSelector,
                                            Value::binary(std::vector<std::uint8_t>(bytes, bytes + body.size())),
                                            environment_.preparationReplyDeadline);
        // An error, a timeout and a reply of another type all leave reply empty and end as the
        // same 503. The bytes are copied out, so they outlive the call's result and the
        // connection.
        if (result && result->is_binary()) {
            const auto& data = result->get_binary();
            reply = std::string(data.begin(), data.end());
        }
    }
    connection->invalidate();
    if (!reply) {
        return failure(kCouldNotStart, 503);
    }
    return response(*reply);
}

// Checks the daemon's status step by step and asks for a stop only when a normal session is in
// progress and is the one the application last showed.
APIResponse EngineClient::stopNormalSession() {
    const Value cached = cachedStatus();
    std::optional<std::string> cachedID;
    if (auto it = cached.find("policy_session_id"); it != cached.end() && it->is_string()) {
        cachedID = it->get<std::string>();
    }
    const auto status = environment_.daemon->status();
    if (!status) {
        // A daemon that does not answer in time may still be ending the session an earlier stop asked
        // for: its outcome is as unknown as a stop's own.
        if (status.error().outcomeUnknown()) {
            return stopOutcomeUnknown();
        }
        return failure(kCouldNotEnd, 503);
    }
    const Value success{{"status", "success"}};
    // Having nothing to stop counts as success, so repeating a stop after the session has ended
    // does no harm.
    if (status->phase == policy::PolicyPhase::idle) {
        return APIResponse::json(success, 200);
    }
    // Comes before the expiring check, so an unstoppable session gets 409 even while it is ending.
    if (status->mode != policy::PolicyMode::normal) {
        return APIResponse::json(Value{{"status", "error"},
                                       {"error_code", "focus_lock_active"},
                                       {"error", "Unstoppable Mode is active. The session cannot be stopped."}},
                                 409);
    }
    // If the cache shows session A and the daemon now holds B, the request was meant for A and
    // gets 409. Without a cached id there is nothing to compare, and the daemon's session is
    // taken.
    if (!status->sessionID || (cachedID && *cachedID != *status->sessionID)) {
        return failure("The session changed. Please try again.", 409);
    }
    // The session is already ending, so no second stop is sent.
    if (status->phase == policy::PolicyPhase::expiring) {
        return APIResponse::json(success, 200);
    }
    // The id and revision come from the same status answer that passed the checks above, so the
    // request names exactly the state that was examined.
    if (const auto stopped = environment_.daemon->stopNormal(*status->sessionID, status->sessionRevision); !stopped) {
        if (stopped.error().outcomeUnknown()) {
            // Guardian may still end the session: the status, read from its projection, shows what it did.
            return stopOutcomeUnknown();
        }
        return failure(kCouldNotEnd, 503);
    }
    return APIResponse::json(success, 200);
}

APIResponse EngineClient::stopOutcomeUnknown() {
    return APIResponse::json(Value{{"status", "pending"},
                                   {"error_code", "stop_outcome_unknown"},
                                   {"error", "Guardian has not confirmed the stop yet. The session may still end; "
                                             "its state shows here once Guardian answers."}},
                             202);
}

// Clearing client under the mutex turns away tasks that have not started, so running can only fall
// from here. The wait releases the mutex to let a running refresh count itself out before the
// members are destroyed. Destroying the client from within its own refresh would wait forever.
EngineClient::~EngineClient() {
    platform::locks::UniqueLock guard(background_->mutex);
    background_->client = nullptr;
    background_->idle.wait(guard, [this]() REQUIRES(background_->mutex) { return background_->running == 0; });
}

void EngineClient::refreshInBackground() {
    std::string generation;
    {
        platform::locks::LockGuard guard(lock_);
        // With refreshedAt_ at 100.0, a call at 100.6 is dropped and one at 101.0 goes ahead.
        // refreshing_ keeps a slow refresh from being joined by a second one.
        if (refreshing_ || uptime() - refreshedAt_ < 1.0) {
            return;
        }
        refreshing_ = true;
        // Taken when the refresh is queued, not when it runs, so an episode change while it waits
        // in the queue also makes it stale.
        generation = preparationGeneration_;
    }
    environment_.dispatcher->globalQueue(platform::dispatch::QualityOfService::utility)->async(
        [background = background_, generation] {
            EngineClient* client = nullptr;
            {
                platform::locks::LockGuard guard(background->mutex);
                if (background->client == nullptr) {
                    return; // the client is gone
                }
                client = background->client;
                // Counted under the same lock as the null check; otherwise the destructor could
                // see zero between the two and free the client about to be used.
                ++background->running;
            }
            client->refresh(generation);
            platform::locks::LockGuard guard(background->mutex);
            if (--background->running == 0) {
                background->idle.notify_all();
            }
        });
}

// Asks the agent for its status, saves a pending theme, then either replaces the cache, marks it
// unavailable or discards a stale answer. Each of these ways out must clear refreshing_, or no
// later refresh would start.
void EngineClient::refresh(std::string generation) {
    const auto bytes = EngineControlSocket::request(R"({"path":"/api/session/status"})", environment_.control);
    const auto reply = bytes ? EngineContract::replyEnvelope(*bytes) : std::nullopt;
    const bool answered = reply && reply->first == 200;

    // A theme change the agent holds for the application is saved here, once per request id.
    if (answered) {
        const auto pending = reply->second.find("pending_theme_change");
        if (pending != reply->second.end() && pending->is_object()) {
            const auto id = pending->find("id");
            const auto theme = pending->find("theme");
            // Comparing the JSON value with the two words also rejects a theme that is not a
            // string, so the get below cannot throw.
            if (id != pending->end() && id->is_string() && platform::text::isUUIDText(id->get<std::string>()) && theme != pending->end() &&
                (*theme == "dark" || *theme == "light")) {
                const std::string requestID = id->get<std::string>();
                bool saved = false;
                {
                    // The lock is dropped before the state file is written. refreshing_ admits one
                    // refresh at a time, so no other can save the same request between this check
                    // and the record below.
                    platform::locks::LockGuard guard(lock_);
                    saved = lastSavedThemeRequestID_ == requestID;
                }
                if (!saved) {
                    const std::string word = theme->get<std::string>();
                    const bool written = environment_.mutateState([&](Value& root) {
                        // Starts from the existing preferences so that the other settings in them
                        // are kept.
                        Value preferences = root.contains("preferences") && root["preferences"].is_object()
                                                ? root["preferences"]
                                                : Value::object();
                        preferences["theme"] = word;
                        root["preferences"] = preferences;
                    });
                    // A failed write leaves the id unrecorded, so a later refresh that still
                    // carries the request tries again.
                    if (written) {
                        platform::locks::LockGuard guard(lock_);
                        lastSavedThemeRequestID_ = requestID;
                    }
                }
            }
        }
    }

    platform::locks::LockGuard guard(lock_);
    const bool runningAndAvailable = answered && isTrue(reply->second, "is_running") && isTrue(reply->second, "engine_available");
    // Leaving here keeps refreshedAt_ unchanged, so the next call may refresh at once instead of
    // waiting out the second.
    if (preparationGeneration_ != generation && !runningAndAvailable) {
        // An answer of an episode that has ended since counts only when it shows a running session.
        refreshing_ = false;
        return;
    }
    const auto running = answered ? reply->second.find("is_running") : Value::const_iterator();
    // The answer replaces the cache only if it states is_running as a boolean and reports the
    // engine available. A 200 without these is treated like no answer: the old status stays,
    // marked unavailable.
    if (answered && running != reply->second.end() && running->is_boolean() && isTrue(reply->second, "engine_available")) {
        status_ = reply->second;
        statusObservedAt_ = continuousNow();
    } else {
        markUnavailable(status_);
    }
    refreshing_ = false;
    // Set after a failure as well, so an agent that does not answer is also asked at most once a
    // second.
    refreshedAt_ = uptime();
}

// Builds the answer in a copy, so nothing added from the projection flows back into status_. The
// agent supplies the browser details, while the projection decides whether a session runs and how
// far it has come.
Value EngineClient::cachedStatus() {
    platform::locks::LockGuard guard(lock_);
    Value r = status_;
    if (preparationCancelled_ && isFalse(r, "is_running")) {
        r["browser"] = Value::array();
        r["browser_protection"] = Value{{"starting", false}};
    }
    // Advances the agent's figure by the time since it was received: 100 s observed 2.5 s ago
    // reads 102.5, capped at 1500 for 25 minutes. The result survives only when no projection has
    // ever been read, since both branches below set elapsed_seconds anew.
    if (isTrue(r, "is_running") && r.contains("elapsed_seconds") && r["elapsed_seconds"].is_number() &&
        r.contains("duration_minutes") && r["duration_minutes"].is_number_integer()) {
        double elapsed = r["elapsed_seconds"].get<double>();
        const auto now = continuousNow();
        if (now && statusObservedAt_ && *now > *statusObservedAt_) {
            elapsed += static_cast<double>(*now - *statusObservedAt_) / 1e9;
        }
        const double cap = static_cast<double>(r["duration_minutes"].get<std::int64_t>()) * 60.0;
        r["elapsed_seconds"] = std::min(elapsed, cap);
    }
    // A failed read keeps the last projection, so a brief gap does not make a running session
    // vanish.
    if (auto read = environment_.readProjection()) {
        projection_ = std::move(read);
    }
    if (!projection_) {
        return r;
    }
    const auto& record = projection_->record();
    if (record.active && record.phase != policy::PolicyPhase::idle) {
        const auto& session = *record.active;
        const auto id = r.find("policy_session_id");
        // The agent's status belongs to another session or names none, so its details are dropped.
        // Only whether protection must be shown as unavailable is carried over.
        if (id == r.end() || !id->is_string() || *id != session.sessionID) {
            r = Value{{"engine_available", false},
                      {"browser_protection", isTrue(r, "engine_available") ? Value::object() : Value{{"state", "unavailable"}}}};
        }
        std::uint64_t remaining = projection_->remainingMS();
        const auto boot = environment_.clock->bootSessionValue();
        // Continuous clock readings can be compared only within one boot. If the boot id differs
        // or cannot be read, the remaining time is used as recorded.
        if (boot && !boot->empty() && boot->size() <= 255 && lowercase(*boot) == projection_->bootSessionID()) {
            const auto now = continuousNow();
            if (now && *now > projection_->observedContinuousNS()) {
                // With 60000 ms left at reading 1500000000 and a reading now of 3700000000, 2200
                // ms have passed and 57800 remain. The comparisons keep the unsigned subtractions
                // from wrapping.
                const std::uint64_t passed = (*now - projection_->observedContinuousNS()) / 1'000'000;
                remaining = remaining > passed ? remaining - passed : 0;
            }
        }
        const std::uint64_t initial = session.initialDurationMS;
        r["is_running"] = true;
        r["focus_lock"] = session.mode == policy::PolicyMode::unstoppable;
        r["study_goal"] = session.goal;
        // Rounds up to whole minutes: 90000 ms gives 2, while 1500000 ms gives exactly 25.
        r["duration_minutes"] = (initial + 59'999) / 60'000;
        // The min keeps the unsigned subtraction from wrapping if the remaining time exceeds the
        // initial duration. 1500000 ms with 57800 left gives 1442.2 s.
        r["elapsed_seconds"] = static_cast<double>(initial - std::min(remaining, initial)) / 1000.0;
        r["policy_phase"] = std::string(policy::toString(record.phase));
        r["policy_session_id"] = session.sessionID;
        const bool paused = session.timingMode() == policy::PolicyTimingMode::pauseWhilePoweredOff;
        r["timing_mode"] = paused ? "pause_while_powered_off" : "fixed_finish";
        r["finish_at_utc_ms"] = session.timing ? session.timing->finishAtUTCMS : 0;
        r["time_source"] = session.timing ? std::string(policy::toString(session.timing->timeSource)) : std::string("continuous");
    } else {
        // The projection shows no session, so a status that says running, or does not say, is
        // dropped whole. An idle status keeps its browser details.
        if (!isFalse(r, "is_running")) {
            r = Value::object();
        }
        // Read after the reset above, so a dropped status reports the engine as unavailable until
        // a refresh brings an idle answer.
        const bool available = isTrue(r, "engine_available");
        r["is_running"] = false;
        r["focus_lock"] = false;
        r["policy_phase"] = std::string(policy::toString(record.phase));
        r["elapsed_seconds"] = 0;
        r["engine_available"] = available;
    }
    return r;
}

} // namespace quenlith::engine
