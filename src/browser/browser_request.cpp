/*
 * Checks browser requests field by field and converts them, their capabilities and their envelope
 * to and from JSON. Reading has two separate steps: fromJSON establishes presence and types, and
 * validate then applies the lengths, alphabets and field combinations of the operation. A caller
 * that uses fromJSON alone therefore holds a request whose contents are still unchecked. Writing
 * runs no checks and leaves absent fields out. The small predicates at the top come in pairs, one
 * that demands a field and one that also accepts its absence.
 */
#include "browser/browser_request.hpp"

#include <algorithm>

#include "browser/browser_protocol.hpp"
#include "browser/browser_url.hpp"

namespace quenlith::browser {
namespace {

bool isAccessWord(std::string_view word) { return word == "unknown" || word == "granted" || word == "denied"; }

// Plain ASCII ranges keep the result independent of the locale and refuse the bytes of non-ASCII
// characters.
bool isIdentifierCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// 8 to 128 bytes of A-Z, a-z, 0-9, "_" and "-" (profiles and identifiers share the alphabet).
bool isIdentifierText(std::string_view text) {
    // A textual UUID, 36 characters of hex digits and hyphens, fits. The alphabet is ASCII, so
    // bytes and characters are the same count here.
    return text.size() >= 8 && text.size() <= 128 && std::all_of(text.begin(), text.end(), isIdentifierCharacter);
}

// Absent and empty differ in these helpers: an empty string is present, so it fails even the
// variants that accept absence.
bool validProfile(const std::optional<std::string>& profile) { return profile && isIdentifierText(*profile); }
bool absentOrValidProfile(const std::optional<std::string>& profile) { return !profile || isIdentifierText(*profile); }
bool validID(const std::optional<std::string>& id) { return id && isIdentifierText(*id); }
bool absentOrValidID(const std::optional<std::string>& id) { return !id || isIdentifierText(*id); }

// Accepts 1 to 64 printable ASCII bytes, space included, without looking for a dotted number.
// "abc" passes here and is refused later by BrowserExtensionCompatibility::accepts.
bool validVersion(const std::optional<std::string>& version) {
    return version && !version->empty() && version->size() <= 64 &&
           std::all_of(version->begin(), version->end(), [](char c) {
               const auto b = static_cast<unsigned char>(c);
               return b >= 32 && b <= 126;
           });
}

bool validConnectionRole(const std::optional<std::string>& role) {
    return !role || *role == "data" || *role == "control";
}
// The role "data" is refused here, unlike in validConnectionRole.
bool absentOrControl(const std::optional<std::string>& role) { return !role || *role == "control"; }

// The length is tested first, so an oversized text is not canonicalized. The canonical form serves
// as a test and is discarded; the request keeps the URL as it was sent.
bool validURL(const std::optional<std::string>& url) {
    return url && url->size() <= BrowserProtocol::maxURLBytes && BrowserURL::canonical(*url).has_value();
}
bool absentOrValidURL(const std::optional<std::string>& url) { return !url || validURL(url); }

// Exactly 64 lowercase hex digits; uppercase A to F is refused, so one fingerprint has one
// spelling.
bool isFingerprint(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
bool validFingerprint(const std::optional<std::string>& f) { return f && isFingerprint(*f); }
bool absentOrValidFingerprint(const std::optional<std::string>& f) { return !f || isFingerprint(*f); }

bool absentOrAtMost(const std::optional<std::string>& text, std::size_t bytes) { return !text || text->size() <= bytes; }

// The standard Base64 alphabet, not the URL-safe one with "-" and "_". The "=" is left out because
// the scan below stops before the padding.
bool isBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Scans the data URL and computes the decoded size; the image is never decoded here.
bool screenshotIsValid(const std::optional<std::string>& screenshot) {
    if (!screenshot) {
        return true;
    }
    constexpr std::string_view prefix = "data:image/jpeg;base64,";
    const std::string_view text = *screenshot;
    // The largest image permitted, 3145728 bytes, needs 4194304 Base64 characters plus the 23 of
    // the prefix, which stays within the wire limit.
    if (text.size() > BrowserProtocol::maxScreenshotWireBytes || !text.starts_with(prefix)) {
        return false;
    }
    // The prefix ends with its sole comma, so the first comma found is that one and the payload
    // starts right after it.
    const std::string_view payload = text.substr(text.find(',') + 1);
    // After this test the payload has at least 4 characters, so size() - 2 below cannot wrap
    // around.
    if (payload.empty() || payload.size() % 4 != 0) {
        return false;
    }
    std::size_t padding = 0;
    // Counts "=" in the last two positions. One anywhere else, or one followed by another
    // character as in "AB=C", falls into the range scanned next and is refused.
    for (std::size_t i = payload.size() - 2; i < payload.size(); ++i) {
        padding += payload[i] == '=' ? 1 : 0;
    }
    if (!std::all_of(payload.begin(), payload.end() - static_cast<std::ptrdiff_t>(padding), isBase64Character)) {
        return false;
    }
    // Four characters carry three bytes, less one for each "=": "QQ==" gives 3 - 2 = 1 byte. This
    // test is needed besides the wire limit, which leaves room for a payload slightly above the
    // image limit.
    return (payload.size() / 4) * 3 - padding <= BrowserProtocol::maxScreenshotBytes;
}

// Requires the object and known access words; the three boolean capabilities may be false.
bool validCapabilities(const std::optional<BrowserCapabilities>& capabilities) {
    return capabilities && capabilities->validate();
}

// The fields only a classification or its outcome carries.
bool noSubmissionFields(const BrowserRequest& r) {
    return !r.submissionID && !r.documentFingerprint && !r.url && !r.title && !r.screenshot && !r.accepted && !r.reason;
}

} // namespace

// Stricter than validate: "unknown" and "denied" are valid words, but either one makes the browser
// not ready.
bool BrowserCapabilities::ready() const {
    return nativeMessaging && tabEvents && contentScript && privateAccess == "granted" && siteAccess == "granted";
}

bool BrowserCapabilities::validate() const { return isAccessWord(privateAccess) && isAccessWord(siteAccess); }

// Checks the version first and then the fields of the operation. Fields that a case does not
// mention, such as tabID for hello, are not examined here; for decoded requests the key lists in
// BrowserProtocol refuse them.
bool BrowserRequest::validate() const {
    if (v < 1 || v > BrowserProtocol::version) {
        return false;
    }
    // Below the current version these four operations remain usable: with v 3 a status request can
    // pass, while a classify request is refused.
    if (v < BrowserProtocol::version && op != BrowserOperation::hello && op != BrowserOperation::sessionStatus &&
        op != BrowserOperation::status && op != BrowserOperation::cancel) {
        return false;
    }
    switch (op) {
    case BrowserOperation::hello:
        // The profile is mandatory for hello, while the other operations may omit it.
        return validProfile(profile) && validVersion(extensionVersion) && validConnectionRole(connectionRole) &&
               validCapabilities(capabilities) && noSubmissionFields(*this);
    case BrowserOperation::sessionStatus:
        return absentOrValidProfile(profile) && absentOrControl(connectionRole) && !extensionVersion &&
               !capabilities && noSubmissionFields(*this);
    case BrowserOperation::status:
        return absentOrValidProfile(profile) && validCapabilities(capabilities) && !connectionRole &&
               !extensionVersion && noSubmissionFields(*this);
    case BrowserOperation::cancel:
        // Comparing an absent role with "control" gives false, so the role has to be sent
        // explicitly. The submission identifier may be absent.
        return absentOrValidProfile(profile) && connectionRole == "control" && !extensionVersion && !capabilities &&
               absentOrValidID(submissionID) && !documentFingerprint && !url && !title && !screenshot && !accepted &&
               !reason;
    case BrowserOperation::classify:
        // The title must be present but may be empty, and the screenshot may be absent.
        return absentOrValidProfile(profile) && validID(submissionID) && validFingerprint(documentFingerprint) &&
               validURL(url) && title && title->size() <= BrowserProtocol::maxTitleBytes &&
               screenshotIsValid(screenshot) && !connectionRole && !extensionVersion && !capabilities && !accepted &&
               !reason && validID(tabID) && validID(assessmentID);
    case BrowserOperation::actionResult:
        // Tests presence, not value, because accepted = false is a legitimate outcome.
        return absentOrValidProfile(profile) && validID(submissionID) && accepted.has_value() &&
               absentOrAtMost(reason, BrowserProtocol::maxReasonBytes) && !connectionRole && !extensionVersion &&
               !capabilities && !documentFingerprint && !url && !title && !screenshot;
    case BrowserOperation::pageEvent:
        // The tab and a known event word are mandatory. The remaining texts are checked when
        // present, whichever event it is.
        return absentOrValidProfile(profile) && absentOrControl(connectionRole) && validID(tabID) && event &&
               BrowserProtocol::isPageEvent(*event) && absentOrValidURL(url) &&
               absentOrAtMost(title, BrowserProtocol::maxTitleBytes) && absentOrValidFingerprint(documentFingerprint) &&
               absentOrAtMost(explanation, BrowserProtocol::maxExplanationBytes) && absentOrValidID(overlayID) &&
               absentOrValidID(assessmentID);
    case BrowserOperation::uiSnapshot:
        return absentOrValidProfile(profile) && absentOrControl(connectionRole) && validID(tabID);
    case BrowserOperation::setTheme:
        // An absent theme equals neither word and is refused.
        return absentOrValidProfile(profile) && absentOrControl(connectionRole) && (theme == "light" || theme == "dark");
    }
    return false;
}

JSONValue toJSON(const BrowserCapabilities& c) {
    return JSONValue{{"native_messaging", c.nativeMessaging},
                     {"tab_events", c.tabEvents},
                     {"content_script", c.contentScript},
                     {"private_access", c.privateAccess},
                     {"site_access", c.siteAccess}};
}

// Absent fields are left out rather than written as null, because the decoder's key check counts a
// null as present: a status request with "connection_role": null would be refused.
JSONValue toJSON(const BrowserRequest& r) {
    JSONValue out = JSONValue::object();
    out["v"] = r.v;
    out["op"] = toJSON(r.op);
    // Tests whether the optional holds a value, so a false accepted or active is still written.
    auto put = [&out](const char* key, const auto& field) {
        if (field) {
            out[key] = *field;
        }
    };
    put("profile", r.profile);
    put("connection_role", r.connectionRole);
    put("extension_version", r.extensionVersion);
    // Handled apart from put, since the nested struct needs its own conversion.
    if (r.capabilities) {
        out["capabilities"] = toJSON(*r.capabilities);
    }
    put("submission_id", r.submissionID);
    put("document_fingerprint", r.documentFingerprint);
    put("url", r.url);
    put("title", r.title);
    put("screenshot", r.screenshot);
    put("accepted", r.accepted);
    put("reason", r.reason);
    put("tab_id", r.tabID);
    put("event", r.event);
    put("explanation", r.explanation);
    put("overlay_id", r.overlayID);
    put("assessment_id", r.assessmentID);
    put("active", r.active);
    put("theme", r.theme);
    return out;
}

// Writes exactly the three keys that BrowserProtocol::decodeNativeHostRequestValue demands.
JSONValue toJSON(const NativeHostRequest& e) {
    return JSONValue{{"family", toJSON(e.family)}, {"browser", toJSON(e.browser)}, {"request", toJSON(e.request)}};
}

// Requires the five members with their types. The access words are taken as any string here and
// judged later by BrowserCapabilities::validate.
template <>
std::optional<BrowserCapabilities> fromJSON(const JSONValue& value) {
    detail::FieldReader in(value);
    BrowserCapabilities c;
    c.nativeMessaging = in.requiredBool("native_messaging");
    c.tabEvents = in.requiredBool("tab_events");
    c.contentScript = in.requiredBool("content_script");
    c.privateAccess = in.requiredString("private_access");
    c.siteAccess = in.requiredString("site_access");
    // The reader gathers failures across the reads above, so one test at the end covers them.
    if (in.failed()) {
        return std::nullopt;
    }
    return c;
}

// Establishes types and presence for "v" and "op"; which other fields the operation needs is left
// to validate.
template <>
std::optional<BrowserRequest> fromJSON(const JSONValue& value) {
    detail::FieldReader in(value);
    BrowserRequest r;
    r.v = in.requiredInt64("v");
    r.op = in.requiredEnum<BrowserOperation>("op");
    r.profile = in.optionalString("profile");
    r.connectionRole = in.optionalString("connection_role");
    r.extensionVersion = in.optionalString("extension_version");
    if (const JSONValue* c = in.optionalMember("capabilities")) {
        r.capabilities = fromJSON<BrowserCapabilities>(*c);
        // The nested decode uses a reader of its own, so its failure has to be passed on. Without
        // this, malformed capabilities would look like absent ones.
        if (!r.capabilities) {
            in.fail();
        }
    }
    r.submissionID = in.optionalString("submission_id");
    r.documentFingerprint = in.optionalString("document_fingerprint");
    r.url = in.optionalString("url");
    r.title = in.optionalString("title");
    r.screenshot = in.optionalString("screenshot");
    r.accepted = in.optionalBool("accepted");
    r.reason = in.optionalString("reason");
    r.tabID = in.optionalString("tab_id");
    r.event = in.optionalString("event");
    r.explanation = in.optionalString("explanation");
    r.overlayID = in.optionalString("overlay_id");
    r.assessmentID = in.optionalString("assessment_id");
    r.active = in.optionalBool("active");
    r.theme = in.optionalString("theme");
    if (in.failed()) {
        return std::nullopt;
    }
    return r;
}

// Decodes the envelope without running validate on the inner request;
// BrowserProtocol::decodeNativeHostRequestValue is the route that does.
template <>
std::optional<NativeHostRequest> fromJSON(const JSONValue& value) {
    detail::FieldReader in(value);
    NativeHostRequest e;
    e.family = in.requiredEnum<BrowserFamily>("family");
    e.browser = in.requiredEnum<BrowserIdentity>("browser");
    const JSONValue* request = in.requiredMember("request");
    // Must precede the dereference below, since the member pointer may be null.
    if (in.failed() || request == nullptr) {
        return std::nullopt;
    }
    auto decoded = fromJSON<BrowserRequest>(*request);
    if (!decoded) {
        return std::nullopt;
    }
    e.request = std::move(*decoded);
    return e;
}

} // namespace quenlith::browser
