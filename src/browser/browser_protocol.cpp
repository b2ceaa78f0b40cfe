/*
 * Turns untrusted bytes or parsed JSON into typed requests, and decides whether an extension's
 * version is served. Decoding narrows in stages: size, JSON syntax, the operation word, the key
 * set of that operation, the typed decode, and last the request's own validation. The byte entry
 * points check the size and parse, then hand over to the object decoders, and the envelope decoder
 * passes its inner request through the same object decoder as a bare request. The first fault ends
 * the decode with an empty result.
 */
#include "browser/browser_protocol.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "platform/json/object_keys.hpp"
#include "platform/text/dotted_version.hpp"

namespace quenlith::browser {
namespace {

using Keys = std::vector<std::string_view>;

// The two lists are checked independently, so a required key must also be listed as allowed;
// otherwise no request for that operation could pass.
struct KeySets {
    Keys allowed;  // besides "v" and "op"
    Keys required; // besides "v" and "op"
};

const KeySets& keySets(BrowserOperation op) {
    // Built once, on the first call, and not deleted, so the returned references stay valid even
    // while the process shuts down.
    static const KeySets& hello = *new KeySets{{"profile", "connection_role", "extension_version", "capabilities"},
                                               {"profile", "extension_version", "capabilities"}};
    static const KeySets& sessionStatus = *new KeySets{{"profile", "connection_role"}, {}};
    static const KeySets& status = *new KeySets{{"profile", "capabilities"}, {"capabilities"}};
    static const KeySets& cancel = *new KeySets{{"profile", "connection_role", "submission_id"}, {"connection_role"}};
    static const KeySets& classify =
        *new KeySets{{"profile", "submission_id", "document_fingerprint", "url", "title", "screenshot", "tab_id",
                      "assessment_id"},
                     {"submission_id", "document_fingerprint", "url", "title", "tab_id", "assessment_id"}};
    static const KeySets& actionResult =
        *new KeySets{{"profile", "submission_id", "accepted", "reason"}, {"submission_id", "accepted"}};
    static const KeySets& pageEvent =
        *new KeySets{{"profile", "connection_role", "tab_id", "event", "document_fingerprint", "url", "title", "active",
                      "explanation", "overlay_id", "assessment_id"},
                     {"tab_id", "event"}};
    static const KeySets& uiSnapshot = *new KeySets{{"profile", "connection_role", "tab_id"}, {"tab_id"}};
    static const KeySets& setTheme = *new KeySets{{"profile", "connection_role", "theme"}, {"theme"}};
    switch (op) {
    case BrowserOperation::hello: return hello;
    case BrowserOperation::sessionStatus: return sessionStatus;
    case BrowserOperation::status: return status;
    case BrowserOperation::cancel: return cancel;
    case BrowserOperation::classify: return classify;
    case BrowserOperation::actionResult: return actionResult;
    case BrowserOperation::pageEvent: return pageEvent;
    case BrowserOperation::uiSnapshot: return uiSnapshot;
    case BrowserOperation::setTheme: return setTheme;
    }
    // A value that matches no case gets the key lists of hello.
    return hello;
}

bool contains(const Keys& keys, std::string_view key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); }

// Every required key present (a null value counts) and every present key allowed.
bool keySetFits(const JSONValue& object, BrowserOperation op) {
    const KeySets& sets = keySets(op);
    if (!object.contains("v")) {
        return false;
    }
    for (std::string_view key : sets.required) {
        if (!object.contains(key)) {
            return false;
        }
    }
    // The lists leave out "v" and "op", so both are exempted here. A setTheme request that also
    // carries "tab_id" is refused at this point.
    for (const auto& [key, value] : object.items()) {
        if (key != "v" && key != "op" && !contains(sets.allowed, key)) {
            return false;
        }
    }
    return true;
}

// The same five names that the typed decode of BrowserCapabilities reads. The object must hold
// exactly these.
constexpr std::string_view kCapabilityKeys[] = {"native_messaging", "tab_events", "content_script", "private_access",
                                                "site_access"};

} // namespace

bool BrowserProtocol::isPageEvent(std::string_view word) {
    return std::find(pageEvents.begin(), pageEvents.end(), word) != pageEvents.end();
}

std::optional<BrowserRequest> BrowserProtocol::decodeRequestObject(const JSONValue& object) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    const auto opMember = object.find("op");
    // The type is checked before get_ref below, which needs a stored string.
    if (opMember == object.end() || !opMember->is_string()) {
        return std::nullopt;
    }
    const auto op = fromRawValue<BrowserOperation>(opMember->get_ref<const std::string&>());
    if (!op || !keySetFits(object, *op)) {
        return std::nullopt;
    }
    // Among the operations, hello and status are the two that list this key; for the others the
    // key set check has already refused it.
    if (const auto capabilities = object.find("capabilities"); capabilities != object.end()) {
        if (!platform::json::hasExactKeys(*capabilities, kCapabilityKeys)) {
            return std::nullopt;
        }
    }
    // The key check accepts a null for a required key, while the typed decode reads null as
    // absent, so validate is what refuses it: setTheme with "theme": null passes the key check and
    // fails here.
    auto request = fromJSON<BrowserRequest>(object);
    if (!request || !request->validate()) {
        return std::nullopt;
    }
    return request;
}

std::optional<BrowserRequest> BrowserProtocol::decodeRequest(std::string_view bytes) {
    // Checked before parsing, so the limit also bounds the parser's work: 5242880 bytes are
    // accepted, one more is not.
    if (bytes.empty() || bytes.size() > maxMessageBytes) {
        return std::nullopt;
    }
    const auto object = parseJSON(bytes);
    if (!object) {
        return std::nullopt;
    }
    return decodeRequestObject(*object);
}

std::optional<NativeHostRequest> BrowserProtocol::decodeNativeHostRequest(std::string_view bytes) {
    // The limit covers the whole envelope, so the request inside it has slightly less room than a
    // bare one.
    if (bytes.empty() || bytes.size() > maxMessageBytes) {
        return std::nullopt;
    }
    const auto object = parseJSON(bytes);
    if (!object) {
        return std::nullopt;
    }
    return decodeNativeHostRequestValue(*object);
}

std::optional<NativeHostRequest> BrowserProtocol::decodeNativeHostRequestValue(const JSONValue& object) {
    // Must come first: the at() calls below rely on the three keys being present.
    if (!platform::json::hasExactKeys(object, {"family", "browser", "request"})) {
        return std::nullopt;
    }
    auto request = decodeRequestObject(object.at("request"));
    if (!request) {
        return std::nullopt;
    }
    const JSONValue& family = object.at("family");
    const JSONValue& browser = object.at("browser");
    if (!family.is_string() || !browser.is_string()) {
        return std::nullopt;
    }
    const auto familyCase = fromRawValue<BrowserFamily>(family.get_ref<const std::string&>());
    const auto browserCase = fromRawValue<BrowserIdentity>(browser.get_ref<const std::string&>());
    if (!familyCase || !browserCase) {
        return std::nullopt;
    }
    return NativeHostRequest{*familyCase, *browserCase, std::move(*request)};
}

bool BrowserExtensionCompatibility::accepts(std::string_view extensionVersion, std::int64_t protocolVersion) {
    // Equality is required here, although BrowserRequest::validate admits older versions for a few
    // operations. A hello with v 3 can therefore decode and still be turned down by this check.
    if (protocolVersion != BrowserProtocol::version) {
        return false;
    }
    auto version = platform::text::parseDottedVersion(extensionVersion);
    auto minimum = platform::text::parseDottedVersion(minimumVersion);
    if (!version || !minimum) {
        return false;
    }
    // Padding makes "1.38.0" equal to "1.38" and lets "2" compare as 2.0.
    const std::size_t length = std::max(version->size(), minimum->size());
    version->resize(length, 0);
    minimum->resize(length, 0);
    // Numbers are compared from the left, not as text: "1.9" is refused because 9 is below 38, and
    // a version equal to the minimum is accepted.
    return !std::lexicographical_compare(version->begin(), version->end(), minimum->begin(), minimum->end());
}

} // namespace quenlith::browser
