#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "browser/browser_enumerations.hpp"
#include "browser/browser_json.hpp"

namespace quenlith::browser {

// What an extension reports of its own state with "hello" and "status". Every key is required when
// decoding and always written.
struct BrowserCapabilities {
    bool nativeMessaging = false; // "native_messaging"
    bool tabEvents = false;       // "tab_events"
    bool contentScript = false;   // "content_script"
    std::string privateAccess;    // "private_access": "unknown", "granted" or "denied"
    std::string siteAccess;       // "site_access": the same words

    // All three flags set and both access words "granted".
    bool ready() const;
    // Both access words are among "unknown", "granted" and "denied".
    bool validate() const;
    friend bool operator==(const BrowserCapabilities&, const BrowserCapabilities&) = default;
};

// One request of an extension. Fields in the order of the wire table; every field but `v` and `op`
// is optional and written only when present.
struct BrowserRequest {
    std::int64_t v = 0;
    BrowserOperation op = BrowserOperation::hello;
    std::optional<std::string> profile;
    std::optional<std::string> connectionRole;   // "connection_role"
    std::optional<std::string> extensionVersion; // "extension_version"
    std::optional<BrowserCapabilities> capabilities;
    std::optional<std::string> submissionID;        // "submission_id"
    std::optional<std::string> documentFingerprint; // "document_fingerprint"
    std::optional<std::string> url;
    std::optional<std::string> title;
    std::optional<std::string> screenshot;
    std::optional<bool> accepted;
    std::optional<std::string> reason;
    std::optional<std::string> tabID; // "tab_id"
    std::optional<std::string> event;
    std::optional<std::string> explanation;
    std::optional<std::string> overlayID;    // "overlay_id"
    std::optional<std::string> assessmentID; // "assessment_id"
    std::optional<bool> active;
    std::optional<std::string> theme;

    // The per-operation rules of the protocol version the request names; the first failing rule ends
    // the check with false. Fields that a rule does not name are not inspected.
    bool validate() const;
    friend bool operator==(const BrowserRequest&, const BrowserRequest&) = default;
};

// The envelope a bridge host writes to the browser socket: the calling browser, as the host knows it,
// around the extension's request.
struct NativeHostRequest {
    BrowserFamily family = BrowserFamily::chromium;
    BrowserIdentity browser = BrowserIdentity::chrome;
    BrowserRequest request;
    friend bool operator==(const NativeHostRequest&, const NativeHostRequest&) = default;
};

JSONValue toJSON(const BrowserCapabilities& capabilities);
JSONValue toJSON(const BrowserRequest& request);
JSONValue toJSON(const NativeHostRequest& envelope);

template <> std::optional<BrowserCapabilities> fromJSON(const JSONValue& value);
template <> std::optional<BrowserRequest> fromJSON(const JSONValue& value);
template <> std::optional<NativeHostRequest> fromJSON(const JSONValue& value);

} // namespace quenlith::browser
