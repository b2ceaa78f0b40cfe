#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "browser/browser_enumerations.hpp"
#include "browser/browser_json.hpp"

namespace quenlith::browser {

// The permission part of a model answer. Lives only inside the runtime agent: never coded.
struct BrowserPermissionResult {
    std::string access;           // the model's access word
    std::string userFacingReason; // shown to the user in an overlay
    friend bool operator==(const BrowserPermissionResult&, const BrowserPermissionResult&) = default;
};

// A model verdict as the extension sees it. The five keyed fields are always written and required;
// `permission` is never written and always absent after decoding.
struct BrowserClassification {
    std::string decisionID;     // "decision_id"
    std::string page;           // the model's page word
    std::string classification; // the verdict word
    std::string contentFormat;  // "content_format"
    bool isFeed = false;        // "is_feed"
    std::optional<BrowserPermissionResult> permission;

    // "GATEWAY" gives "NEUTRAL_GATEWAY", "UNCLEAR" gives "UNCLEAR", every other word "CONTENT"
    // (exact comparison).
    std::string surface() const;
    friend bool operator==(const BrowserClassification&, const BrowserClassification&) = default;
};

// The instruction to the extension: "allow", "close", "none" or "redirect".
struct BrowserAction {
    std::string type;
    friend bool operator==(const BrowserAction&, const BrowserAction&) = default;
};

// The overlay the extension must show over a page; it answers by echoing `id` in "overlay_id".
struct BrowserOverlayState {
    std::string id;          // a new lowercase UUID unless given
    std::string view;        // overlay view word
    std::string reason;      // may be empty
    std::string explanation; // the user's pending explanation, may be empty

    BrowserOverlayState();
    BrowserOverlayState(std::string id, std::string view, std::string reason, std::string explanation);
    // With a new random id.
    static BrowserOverlayState withNewID(std::string view, std::string reason, std::string explanation);
    friend bool operator==(const BrowserOverlayState&, const BrowserOverlayState&) = default;
};

// The state of one tab.
struct BrowserTabSnapshot {
    std::string title;
    std::string url;
    std::string fingerprint;
    std::string status;
    std::optional<BrowserOverlayState> overlay;
    std::optional<std::string> assessmentID; // "assessment_id"
    std::optional<std::string> action;
    bool checkFirst = false;                 // "check_first"
    std::optional<double> checkAfterMS;      // "check_after_ms"
    friend bool operator==(const BrowserTabSnapshot&, const BrowserTabSnapshot&) = default;
};

// Everything the extension needs to draw its page interface.
struct BrowserUISnapshot {
    bool sessionActive = false;             // "session_active"
    std::optional<std::string> sessionID;   // "session_id"
    std::string goal;
    std::string theme;                      // "light" or "dark"
    bool unstoppable = false;
    double sessionRemainingSeconds = 0;     // "session_remaining_seconds"
    double sessionDurationSeconds = 0;      // "session_duration_seconds"
    bool askBeforeBlocking = false;         // "ask_before_blocking"
    std::optional<BrowserTabSnapshot> tab;
    friend bool operator==(const BrowserUISnapshot&, const BrowserUISnapshot&) = default;
};

// The one reply to one request.
struct BrowserResponse {
    std::int64_t v = 0;
    BrowserOperation op = BrowserOperation::hello;
    bool ok = false;
    std::optional<bool> sessionActive;    // "session_active"
    std::optional<std::string> sessionID; // "session_id"
    std::optional<BrowserClassification> classification;
    std::optional<BrowserAction> action;
    std::optional<std::string> error;
    std::optional<BrowserUISnapshot> snapshot;

    // "v" 4, "ok" true, no "error".
    static BrowserResponse success(BrowserOperation op, std::optional<bool> sessionActive = std::nullopt,
                                   std::optional<std::string> sessionID = std::nullopt,
                                   std::optional<BrowserClassification> classification = std::nullopt,
                                   std::optional<BrowserAction> action = std::nullopt,
                                   std::optional<BrowserUISnapshot> snapshot = std::nullopt);
    // "v" = `version`, "ok" false, "error" = the word, nothing else.
    static BrowserResponse failure(BrowserOperation op, std::string error, std::int64_t version = 4);
    friend bool operator==(const BrowserResponse&, const BrowserResponse&) = default;
};

// The session-end notice the runtime agent pushes, and the acknowledgement a bridge host returns.
struct BrowserRuntimeEnded {
    static constexpr std::string_view noticeName = "quenlith_runtime_ended";
    static constexpr std::string_view acknowledgementName = "quenlith_runtime_ended_ack";

    std::string name;
    std::string sessionID; // "sessionID" (camel case on the wire)
    std::optional<BrowserUISnapshot> snapshot;

    BrowserRuntimeEnded() = default;
    // A notice when a snapshot is given, an acknowledgement when none.
    BrowserRuntimeEnded(std::string sessionID, std::optional<BrowserUISnapshot> snapshot);

    // Generic decoding, then: the name the flag expects, a session identifier that is not empty, and
    // no snapshot in an acknowledgement or an inactive one in a notice. None otherwise.
    static std::optional<BrowserRuntimeEnded> decode(std::string_view bytes, bool acknowledgement);
    // The same checks on an already parsed frame.
    static std::optional<BrowserRuntimeEnded> decodeValue(const JSONValue& value, bool acknowledgement);
    friend bool operator==(const BrowserRuntimeEnded&, const BrowserRuntimeEnded&) = default;
};

JSONValue toJSON(const BrowserAction& action);
JSONValue toJSON(const BrowserClassification& classification);
JSONValue toJSON(const BrowserOverlayState& overlay);
JSONValue toJSON(const BrowserTabSnapshot& tab);
JSONValue toJSON(const BrowserUISnapshot& snapshot);
JSONValue toJSON(const BrowserResponse& response);
JSONValue toJSON(const BrowserRuntimeEnded& message);

template <> std::optional<BrowserAction> fromJSON(const JSONValue& value);
template <> std::optional<BrowserClassification> fromJSON(const JSONValue& value);
template <> std::optional<BrowserOverlayState> fromJSON(const JSONValue& value);
template <> std::optional<BrowserTabSnapshot> fromJSON(const JSONValue& value);
template <> std::optional<BrowserUISnapshot> fromJSON(const JSONValue& value);
template <> std::optional<BrowserResponse> fromJSON(const JSONValue& value);
template <> std::optional<BrowserRuntimeEnded> fromJSON(const JSONValue& value);

} // namespace quenlith::browser
