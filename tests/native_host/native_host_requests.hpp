/*
 * Builds the requests that tests hand to the socket client, and the JSON bodies a scripted agent
 * reads and sends back. The bodies carry no length prefix; whoever sends them adds it.
 */
#pragma once

#include <string>

#include "browser/browser_json.hpp"
#include "browser/browser_request.hpp"
#include "browser/browser_response.hpp"

namespace quenlith::native_host::testing {

// Requests as an extension writes them, and the agent's answers to them.
inline browser::NativeHostRequest request(browser::BrowserOperation op, std::int64_t v = 4) {
    browser::BrowserRequest r;
    r.v = v;
    r.op = op;
    // Only a hello carries these fields; other operations leave them at their defaults.
    if (op == browser::BrowserOperation::hello) {
        r.profile = "profile-1";
        r.extensionVersion = "1.38.0";
        r.connectionRole = "data";
    }
    return browser::NativeHostRequest{browser::BrowserFamily::chromium, browser::BrowserIdentity::chrome, r};
}

// The operation word of a request frame written by a client, or "" when it is not one.
inline std::string operationOf(const std::string& frame) {
    const auto value = browser::parseJSON(frame);
    if (!value || !value->is_object() || !value->contains("request")) {
        // A frame without "request" is known by its "name", which is how a session end's
        // acknowledgement yields "quenlith_runtime_ended_ack".
        return value && value->is_object() && value->contains("name") ? (*value)["name"].get<std::string>() : "";
    }
    return (*value)["request"]["op"].get<std::string>();
}

inline std::string successFrameFor(const std::string& requestFrame) {
    // The frame must be a request with a known operation, as nothing is checked before use;
    // callers sort out acknowledgements first.
    const auto value = browser::parseJSON(requestFrame);
    const auto op = browser::fromRawValue<browser::BrowserOperation>((*value)["request"]["op"].get<std::string>());
    return *browser::encodeJSON(browser::toJSON(browser::BrowserResponse::success(*op, true)));
}

inline std::string endedFrame(const std::string& sessionID = "session-1") {
    browser::BrowserUISnapshot snapshot;
    // Tests look for this goal in replies answered from the held snapshot.
    snapshot.goal = "write";
    return *browser::encodeJSON(browser::toJSON(browser::BrowserRuntimeEnded(sessionID, snapshot)));
}

} // namespace quenlith::native_host::testing
