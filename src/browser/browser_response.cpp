/*
 * Builds the replies, snapshots and session-end messages passed between the runtime agent and the
 * browser side, and converts them to and from JSON. Each encoder writes its required fields first
 * and adds an optional key only when the value is present, so an absent value is a missing key.
 * Each decoder runs its reads through one FieldReader and checks for failure once at the end, so a
 * half-filled value never leaves it. Composite types call the coders of the types they hold.
 * Session-end messages get a second stage of checks on top of the generic decoding.
 */
#include "browser/browser_response.hpp"

#include "browser/browser_protocol.hpp"
#include "platform/crypto/random.hpp"

namespace quenlith::browser {
namespace {

// Decodes a nested optional object; a present value that does not decode fails the reader.
template <class T>
std::optional<T> nested(detail::FieldReader& in, std::string_view key) {
    // An absent key returns without failing the reader, so the enclosing object can still decode.
    const JSONValue* member = in.optionalMember(key);
    if (member == nullptr) {
        return std::nullopt;
    }
    auto decoded = fromJSON<T>(*member);
    // The caller gets an empty optional both for an absent member and for a malformed one. Only
    // this mark on the reader tells them apart, so without it a broken nested object would pass as
    // a missing one.
    if (!decoded) {
        in.fail();
    }
    return decoded;
}

} // namespace

// The match is case-sensitive: "gateway" gives "CONTENT", and so does the empty page of a
// default-constructed value.
std::string BrowserClassification::surface() const {
    if (page == "GATEWAY") {
        return "NEUTRAL_GATEWAY";
    }
    if (page == "UNCLEAR") {
        return "UNCLEAR";
    }
    return "CONTENT";
}

// Each default construction draws its own identifier, so two default overlays do not compare
// equal.
BrowserOverlayState::BrowserOverlayState() : id(platform::crypto::randomUUID()) {}

BrowserOverlayState::BrowserOverlayState(std::string id, std::string view, std::string reason, std::string explanation)
    : id(std::move(id)), view(std::move(view)), reason(std::move(reason)), explanation(std::move(explanation)) {}

// Repeating a call with the same texts still gives a different identifier, so an echoed
// "overlay_id" for an earlier overlay does not match the later one.
BrowserOverlayState BrowserOverlayState::withNewID(std::string view, std::string reason, std::string explanation) {
    return BrowserOverlayState(platform::crypto::randomUUID(), std::move(view), std::move(reason),
                               std::move(explanation));
}

// Arguments left at nullopt stay out of the encoded reply. The version is fixed here, whereas
// failure() takes it from its caller.
BrowserResponse BrowserResponse::success(BrowserOperation op, std::optional<bool> sessionActive,
                                         std::optional<std::string> sessionID,
                                         std::optional<BrowserClassification> classification,
                                         std::optional<BrowserAction> action,
                                         std::optional<BrowserUISnapshot> snapshot) {
    BrowserResponse r;
    r.v = BrowserProtocol::version;
    r.op = op;
    r.ok = true;
    r.sessionActive = sessionActive;
    r.sessionID = std::move(sessionID);
    r.classification = std::move(classification);
    r.action = std::move(action);
    r.snapshot = std::move(snapshot);
    return r;
}

// With the error "x" and version 3, the encoded reply holds just "v" 3, "op", "ok" false and
// "error" "x".
BrowserResponse BrowserResponse::failure(BrowserOperation op, std::string error, std::int64_t version) {
    BrowserResponse r;
    r.v = version;
    r.op = op;
    r.ok = false;
    r.error = std::move(error);
    return r;
}

// Nothing is checked here: a notice built with an empty session identifier or an active snapshot
// is refused only by decodeValue() on the receiving side.
BrowserRuntimeEnded::BrowserRuntimeEnded(std::string sessionID, std::optional<BrowserUISnapshot> snapshot)
    : name(snapshot ? noticeName : acknowledgementName), sessionID(std::move(sessionID)), snapshot(std::move(snapshot)) {}

// Bytes that are not JSON and JSON that fails the message checks give the same empty result.
std::optional<BrowserRuntimeEnded> BrowserRuntimeEnded::decode(std::string_view bytes, bool acknowledgement) {
    const auto value = parseJSON(bytes);
    if (!value) {
        return std::nullopt;
    }
    return decodeValue(*value, acknowledgement);
}

std::optional<BrowserRuntimeEnded> BrowserRuntimeEnded::decodeValue(const JSONValue& value, bool acknowledgement) {
    // An empty result means only that the value is not the expected message. The socket server
    // relies on this: it tries each parsed frame as an acknowledgement first and goes on to read
    // it as a request when this returns nothing.
    auto message = fromJSON<BrowserRuntimeEnded>(value);
    if (!message || message->name != (acknowledgement ? acknowledgementName : noticeName) || message->sessionID.empty()) {
        return std::nullopt;
    }
    // A notice whose snapshot has "session_active" true is refused, since it would contradict the
    // end it announces.
    if (acknowledgement ? message->snapshot.has_value() : (!message->snapshot || message->snapshot->sessionActive)) {
        return std::nullopt;
    }
    return message;
}

JSONValue toJSON(const BrowserAction& action) { return JSONValue{{"type", action.type}}; }

// The permission part is left out, so a classification that carries one does not equal its own
// decoded copy.
JSONValue toJSON(const BrowserClassification& c) {
    return JSONValue{{"decision_id", c.decisionID},
                     {"page", c.page},
                     {"classification", c.classification},
                     {"content_format", c.contentFormat},
                     {"is_feed", c.isFeed}};
}

JSONValue toJSON(const BrowserOverlayState& o) {
    return JSONValue{{"id", o.id}, {"view", o.view}, {"reason", o.reason}, {"explanation", o.explanation}};
}

JSONValue toJSON(const BrowserTabSnapshot& t) {
    JSONValue out{{"title", t.title},
                  {"url", t.url},
                  {"fingerprint", t.fingerprint},
                  {"status", t.status},
                  {"check_first", t.checkFirst}};
    if (t.overlay) {
        out["overlay"] = toJSON(*t.overlay);
    }
    if (t.assessmentID) {
        out["assessment_id"] = *t.assessmentID;
    }
    // In a tab the action is a bare string, while a response carries an object with a "type" key.
    if (t.action) {
        out["action"] = *t.action;
    }
    if (t.checkAfterMS) {
        out["check_after_ms"] = *t.checkAfterMS;
    }
    return out;
}

JSONValue toJSON(const BrowserUISnapshot& s) {
    JSONValue out{{"session_active", s.sessionActive},
                  {"goal", s.goal},
                  {"theme", s.theme},
                  {"unstoppable", s.unstoppable},
                  {"session_remaining_seconds", s.sessionRemainingSeconds},
                  {"session_duration_seconds", s.sessionDurationSeconds},
                  {"ask_before_blocking", s.askBeforeBlocking}};
    if (s.sessionID) {
        out["session_id"] = *s.sessionID;
    }
    if (s.tab) {
        out["tab"] = toJSON(*s.tab);
    }
    return out;
}

JSONValue toJSON(const BrowserResponse& r) {
    JSONValue out{{"v", r.v}, {"op", toJSON(r.op)}, {"ok", r.ok}};
    // The test is for presence, not for the value: a present false is still written as
    // "session_active": false.
    if (r.sessionActive) {
        out["session_active"] = *r.sessionActive;
    }
    if (r.sessionID) {
        out["session_id"] = *r.sessionID;
    }
    if (r.classification) {
        out["classification"] = toJSON(*r.classification);
    }
    if (r.action) {
        out["action"] = toJSON(*r.action);
    }
    if (r.error) {
        out["error"] = *r.error;
    }
    if (r.snapshot) {
        out["snapshot"] = toJSON(*r.snapshot);
    }
    return out;
}

JSONValue toJSON(const BrowserRuntimeEnded& m) {
    // This message spells the key "sessionID", unlike the "session_id" of responses and snapshots.
    // The decoder below reads the same spelling, so the two must change together.
    JSONValue out{{"name", m.name}, {"sessionID", m.sessionID}};
    if (m.snapshot) {
        out["snapshot"] = toJSON(*m.snapshot);
    }
    return out;
}

template <>
std::optional<BrowserAction> fromJSON(const JSONValue& value) {
    detail::FieldReader in(value);
    // The word itself is not compared with the known actions here.
    BrowserAction a{in.requiredString("type")};
    return in.failed() ? std::nullopt : std::optional(std::move(a));
}

template <>
std::optional<BrowserClassification> fromJSON(const JSONValue& value) {
    detail::FieldReader in(value);
    BrowserClassification c;
    c.decisionID = in.requiredString("decision_id");
    c.page = in.requiredString("page");
    c.classification = in.requiredString("classification");
    c.contentFormat = in.requiredString("content_format");
    c.isFeed = in.requiredBool("is_feed");
    return in.failed() ? std::nullopt : std::optional(std::move(c));
}

template <>
std::optional<BrowserOverlayState> fromJSON(const JSONValue& value) {
    detail::FieldReader in(value);
    // Arguments may be evaluated in any order, which is harmless because each read names its key.
    // Passing the identifier in also avoids generating a random one only to replace it.
    BrowserOverlayState o(in.requiredString("id"), in.requiredString("view"), in.requiredString("reason"),
                          in.requiredString("explanation"));
    return in.failed() ? std::nullopt : std::optional(std::move(o));
}

template <>
std::optional<BrowserTabSnapshot> fromJSON(const JSONValue& value) {
    detail::FieldReader in(value);
    BrowserTabSnapshot t;
    t.title = in.requiredString("title");
    t.url = in.requiredString("url");
    t.fingerprint = in.requiredString("fingerprint");
    t.status = in.requiredString("status");
    t.overlay = nested<BrowserOverlayState>(in, "overlay");
    t.assessmentID = in.optionalString("assessment_id");
    t.action = in.optionalString("action");
    t.checkFirst = in.requiredBool("check_first");
    t.checkAfterMS = in.optionalDouble("check_after_ms");
    return in.failed() ? std::nullopt : std::optional(std::move(t));
}

template <>
std::optional<BrowserUISnapshot> fromJSON(const JSONValue& value) {
    detail::FieldReader in(value);
    BrowserUISnapshot s;
    s.sessionActive = in.requiredBool("session_active");
    s.sessionID = in.optionalString("session_id");
    s.goal = in.requiredString("goal");
    s.theme = in.requiredString("theme");
    s.unstoppable = in.requiredBool("unstoppable");
    // The two times are read independently; nothing here relates the remaining time to the
    // duration.
    s.sessionRemainingSeconds = in.requiredDouble("session_remaining_seconds");
    s.sessionDurationSeconds = in.requiredDouble("session_duration_seconds");
    s.askBeforeBlocking = in.requiredBool("ask_before_blocking");
    s.tab = nested<BrowserTabSnapshot>(in, "tab");
    return in.failed() ? std::nullopt : std::optional(std::move(s));
}

template <>
std::optional<BrowserResponse> fromJSON(const JSONValue& value) {
    detail::FieldReader in(value);
    BrowserResponse r;
    // The fields are not checked against each other: the version is not compared with the
    // protocol's, and "ok" true together with an "error" is accepted.
    r.v = in.requiredInt64("v");
    r.op = in.requiredEnum<BrowserOperation>("op");
    r.ok = in.requiredBool("ok");
    r.sessionActive = in.optionalBool("session_active");
    r.sessionID = in.optionalString("session_id");
    r.classification = nested<BrowserClassification>(in, "classification");
    r.action = nested<BrowserAction>(in, "action");
    r.error = in.optionalString("error");
    // Failures climb through the levels: an overlay without "id" fails its tab, the tab fails the
    // snapshot, and the snapshot fails the whole response.
    r.snapshot = nested<BrowserUISnapshot>(in, "snapshot");
    return in.failed() ? std::nullopt : std::optional(std::move(r));
}

template <>
std::optional<BrowserRuntimeEnded> fromJSON(const JSONValue& value) {
    detail::FieldReader in(value);
    BrowserRuntimeEnded m;
    // Either message name, or another string, passes here; decodeValue() is what ties the name to
    // the snapshot.
    m.name = in.requiredString("name");
    m.sessionID = in.requiredString("sessionID");
    m.snapshot = nested<BrowserUISnapshot>(in, "snapshot");
    return in.failed() ? std::nullopt : std::optional(std::move(m));
}

} // namespace quenlith::browser
