#include <gtest/gtest.h>

#include <string>

#include "browser/browser_protocol.hpp"

namespace quenlith::browser {
namespace {

const std::string kFingerprint(64, 'a');
const std::string kCapabilities =
    R"({"native_messaging":true,"tab_events":true,"content_script":true,"private_access":"granted","site_access":"granted"})";

// A valid request of each operation, as the extension writes it.
JSONValue validRequest(const std::string& op) {
    JSONValue caps = JSONValue::parse(kCapabilities);
    if (op == "hello") {
        return {{"v", 4}, {"op", op}, {"profile", "profile-1"}, {"extension_version", "1.38.0"}, {"capabilities", caps},
                {"connection_role", "data"}};
    }
    if (op == "session_status") {
        return {{"v", 4}, {"op", op}, {"profile", "profile-1"}};
    }
    if (op == "status") {
        return {{"v", 4}, {"op", op}, {"capabilities", caps}};
    }
    if (op == "cancel") {
        return {{"v", 4}, {"op", op}, {"connection_role", "control"}, {"submission_id", "submission-1"}};
    }
    if (op == "classify") {
        return {{"v", 4},           {"op", op},
                {"submission_id", "submission-1"},
                {"document_fingerprint", kFingerprint},
                {"url", "https://example.com/a"},
                {"title", "Example"},
                {"screenshot", "data:image/jpeg;base64,AAAA"},
                {"tab_id", "tab-00001"},
                {"assessment_id", "assessment-1"}};
    }
    if (op == "action_result") {
        return {{"v", 4}, {"op", op}, {"submission_id", "submission-1"}, {"accepted", true}, {"reason", "applied"}};
    }
    if (op == "page_event") {
        return {{"v", 4},       {"op", op},         {"tab_id", "tab-00001"},       {"event", "navigate"},
                {"url", "https://example.com/"}, {"document_fingerprint", kFingerprint}, {"active", true}};
    }
    if (op == "ui_snapshot") {
        return {{"v", 4}, {"op", op}, {"tab_id", "tab-00001"}};
    }
    return {{"v", 4}, {"op", op}, {"theme", "dark"}};
}

bool decodes(const JSONValue& request) { return BrowserProtocol::decodeRequest(request.dump()).has_value(); }

JSONValue with(JSONValue request, const std::string& key, JSONValue value) {
    request[key] = std::move(value);
    return request;
}

JSONValue without(JSONValue request, const std::string& key) {
    request.erase(key);
    return request;
}

// A screenshot data URL whose base64 payload has `length` characters, `padding` of them "=".
std::string screenshot(std::size_t length, std::size_t padding = 0, std::string type = "jpeg") {
    return "data:image/" + type + ";base64," + std::string(length - padding, 'A') + std::string(padding, '=');
}

// A text of exactly `bytes` UTF-8 bytes made of two-byte characters (plus one ASCII byte when odd).
std::string multiByteText(std::size_t bytes) {
    std::string out;
    for (std::size_t i = 0; i + 2 <= bytes; i += 2) {
        out += "\xC3\xA9";
    }
    if (out.size() < bytes) {
        out += 'x';
    }
    return out;
}

TEST(BrowserRequestDecoder, EveryOperationHasAValidForm) {
    for (auto op : allCases<BrowserOperation>()) {
        const auto request = validRequest(std::string(rawValue(op)));
        auto decoded = BrowserProtocol::decodeRequest(request.dump());
        ASSERT_TRUE(decoded) << request.dump();
        EXPECT_EQ(decoded->op, op);
        EXPECT_EQ(toJSON(*decoded), request) << "generic coding reproduces the object";
    }
}

TEST(BrowserRequestDecoder, EdgeCases) {
    const auto hello = validRequest("hello");
    const auto classify = validRequest("classify");
    const auto pageEvent = validRequest("page_event");
    const auto actionResult = validRequest("action_result");
    const auto caps = JSONValue::parse(kCapabilities);
    struct Case {
        const char* name;
        JSONValue request;
        bool valid;
    };
    const Case cases[] = {
        // Nulls: an optional allowed key reads as absent; a required key passes the key set, then fails.
        {"optional null", with(classify, "profile", nullptr), true},
        {"optional screenshot null", with(classify, "screenshot", nullptr), true},
        {"required null", with(classify, "title", nullptr), false},
        {"capabilities null", with(hello, "capabilities", nullptr), false},
        {"v null", with(hello, "v", nullptr), false},
        {"op a number", with(hello, "op", 1), false},
        {"op unknown", with(hello, "op", "Hello"), false},
        {"v missing", without(hello, "v"), false},
        {"extra key", with(hello, "url", "https://example.com/"), false},
        {"unknown key", with(hello, "color", "red"), false},
        {"v as integral float", with(hello, "v", 4.0), true},
        {"v fractional", with(hello, "v", 4.5), false},
        {"accepted as a number", with(actionResult, "accepted", 1), false},
        // Capabilities: a closed object of five typed keys, access words checked by validation.
        {"hello without capabilities", without(hello, "capabilities"), false},
        {"capabilities without site_access", with(hello, "capabilities", without(caps, "site_access")), false},
        {"capabilities with a sixth key", with(hello, "capabilities", with(caps, "extra", true)), false},
        {"capabilities flag a string", with(hello, "capabilities", with(caps, "tab_events", "yes")), false},
        {"private_access word unknown", with(hello, "capabilities", with(caps, "private_access", "maybe")), false},
        {"capabilities not ready but valid", with(hello, "capabilities", with(caps, "site_access", "denied")), true},
        // Versions.
        {"hello v2", with(hello, "v", 2), true},
        {"hello v1", with(hello, "v", 1), true},
        {"hello v5", with(hello, "v", 5), false},
        {"hello v0", with(hello, "v", 0), false},
        {"classify v3", with(classify, "v", 3), false},
        {"cancel v3", with(validRequest("cancel"), "v", 3), true},
        // Screenshots: scanned, not decoded.
        {"classify without screenshot", without(classify, "screenshot"), true},
        {"png screenshot", with(classify, "screenshot", screenshot(4, 0, "png")), false},
        {"payload of 5", with(classify, "screenshot", screenshot(5)), false},
        {"empty payload", with(classify, "screenshot", "data:image/jpeg;base64,"), false},
        {"padding of 2", with(classify, "screenshot", screenshot(8, 2)), true},
        {"padding of 3", with(classify, "screenshot", screenshot(8, 3)), false},
        {"padding not at the end", with(classify, "screenshot", "data:image/jpeg;base64,AA=A"), false},
        {"bad character", with(classify, "screenshot", "data:image/jpeg;base64,AA-A"), false},
        {"decodes to 3145728", with(classify, "screenshot", screenshot(4194304)), true},
        {"decodes to 3145729", with(classify, "screenshot", screenshot(4194308, 2)), false},
        // Fingerprints, profiles, identifiers.
        {"upper-case fingerprint", with(classify, "document_fingerprint", std::string(64, 'A')), false},
        {"short fingerprint", with(classify, "document_fingerprint", std::string(63, 'a')), false},
        {"profile of 7", with(hello, "profile", "abcdefg"), false},
        {"profile of 8", with(hello, "profile", "abcdefgh"), true},
        {"profile with a dot", with(hello, "profile", "abcd.efgh"), false},
        {"profile with a space", with(hello, "profile", "abcd efgh"), false},
        {"profile of 128", with(hello, "profile", std::string(128, 'p')), true},
        {"profile of 129", with(hello, "profile", std::string(129, 'p')), false},
        {"tab id of 7", with(classify, "tab_id", "tab-001"), false},
        {"extension version empty", with(hello, "extension_version", ""), false},
        {"extension version of 64", with(hello, "extension_version", std::string(64, '1')), true},
        {"extension version of 65", with(hello, "extension_version", std::string(65, '1')), false},
        {"extension version non-ASCII", with(hello, "extension_version", "1.\xC3\xA9"), false},
        // Roles.
        {"hello role control", with(hello, "connection_role", "control"), true},
        {"hello role other", with(hello, "connection_role", "other"), false},
        {"cancel without role", without(validRequest("cancel"), "connection_role"), false},
        {"cancel with role data", with(validRequest("cancel"), "connection_role", "data"), false},
        {"page_event role data", with(pageEvent, "connection_role", "data"), false},
        {"page_event role control", with(pageEvent, "connection_role", "control"), true},
        // Words.
        {"page_event unknown event", with(pageEvent, "event", "scroll"), false},
        {"page_event every field", with(with(with(pageEvent, "explanation", "why"), "overlay_id", "overlay-1"),
                                        "assessment_id", "assessment-1"),
         true},
        {"set_theme Dark", with(validRequest("set_theme"), "theme", "Dark"), false},
        {"set_theme light", with(validRequest("set_theme"), "theme", "light"), true},
        {"action_result without accepted", without(actionResult, "accepted"), false},
        {"reason of 128", with(actionResult, "reason", std::string(128, 'r')), true},
        {"reason of 129", with(actionResult, "reason", std::string(129, 'r')), false},
        // Lengths count UTF-8 bytes.
        {"title of 512", with(classify, "title", std::string(512, 't')), true},
        {"title of 513", with(classify, "title", std::string(513, 't')), false},
        {"explanation of 4096 bytes", with(pageEvent, "explanation", multiByteText(4096)), true},
        {"explanation of 4097 bytes", with(pageEvent, "explanation", multiByteText(4097)), false},
        {"url unusable", with(classify, "url", "ftp://example.com/"), false},
        {"url with a space", with(classify, "url", "https://example.com/a b"), false},
        {"url of 8193 bytes", with(classify, "url", "https://example.com/" + std::string(8173, 'a')), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodes(c.request), c.valid) << c.name;
    }
    EXPECT_EQ(multiByteText(4096).size(), 4096u);
    EXPECT_EQ(multiByteText(4097).size(), 4097u);
}

TEST(BrowserRequestDecoder, RefusesWhatIsNotOneObject) {
    for (const char* text : {"", "[]", "\"hello\"", "4", "null", "{", "{\"v\":4,\"op\":\"hello\"} x"}) {
        EXPECT_FALSE(BrowserProtocol::decodeRequest(text)) << text;
        EXPECT_FALSE(BrowserProtocol::decodeNativeHostRequest(text)) << text;
    }
}

JSONValue envelope(JSONValue request) {
    return {{"family", "chromium"}, {"browser", "chrome"}, {"request", std::move(request)}};
}

TEST(BrowserRequestDecoder, EnvelopeChecks) {
    const auto base = envelope(validRequest("page_event"));
    auto decoded = BrowserProtocol::decodeNativeHostRequest(base.dump());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->family, BrowserFamily::chromium);
    EXPECT_EQ(decoded->browser, BrowserIdentity::chrome);
    EXPECT_EQ(decoded->request.event, "navigate");

    struct Case {
        const char* name;
        JSONValue envelope;
    };
    const Case refused[] = {
        {"fourth key", with(base, "extra", 1)},
        {"no family", without(base, "family")},
        {"family names a browser", with(base, "family", "chrome")},
        {"browser in another case", with(base, "browser", "Chrome")},
        {"family not a string", with(base, "family", 1)},
        {"request a string", with(base, "request", validRequest("page_event").dump())},
        {"request invalid", with(base, "request", with(validRequest("page_event"), "event", "scroll"))},
        {"request with an extra key", with(base, "request", with(validRequest("page_event"), "family", "chromium"))},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(BrowserProtocol::decodeNativeHostRequest(c.envelope.dump())) << c.name;
    }
}

// The envelope's request is decoded from the parsed object; the result must equal decoding the
// object written out again, as a bridge host would have sent it on its own.
TEST(BrowserRequestDecoder, EnvelopeRequestEqualsItsReserialisation) {
    for (auto op : allCases<BrowserOperation>()) {
        for (const JSONValue& request :
             {validRequest(std::string(rawValue(op))), with(validRequest(std::string(rawValue(op))), "profile", nullptr),
              with(validRequest(std::string(rawValue(op))), "v", 4.0),
              with(validRequest(std::string(rawValue(op))), "v", 3)}) {
            const auto direct = BrowserProtocol::decodeNativeHostRequest(envelope(request).dump());
            const auto again = BrowserProtocol::decodeRequest(request.dump());
            EXPECT_EQ(direct.has_value(), again.has_value()) << request.dump();
            if (direct && again) {
                EXPECT_EQ(direct->request, *again);
            }
        }
    }
}

// A valid envelope padded with white space after the object to exactly `size` bytes.
std::string envelopeOfSize(std::size_t size) {
    std::string text = envelope(validRequest("page_event")).dump();
    text.append(size - text.size(), ' ');
    return text;
}

TEST(BrowserRequestDecoder, EnvelopeSizeLimit) {
    const std::string atLimit = envelopeOfSize(BrowserProtocol::maxMessageBytes);
    ASSERT_EQ(atLimit.size(), 5242880u);
    EXPECT_TRUE(BrowserProtocol::decodeNativeHostRequest(atLimit));
    const std::string over = envelopeOfSize(BrowserProtocol::maxMessageBytes + 1);
    ASSERT_EQ(over.size(), 5242881u);
    EXPECT_FALSE(BrowserProtocol::decodeNativeHostRequest(over));
    // A request over the limit is refused on its own too.
    EXPECT_FALSE(BrowserProtocol::decodeRequest(std::string(BrowserProtocol::maxMessageBytes + 1, ' ')));
}

TEST(BrowserRequestValidation, ChecksFieldsTheWireCannotCarry) {
    // A request built in memory may carry fields its operation excludes.
    BrowserRequest hello;
    hello.v = 4;
    hello.op = BrowserOperation::hello;
    hello.profile = "profile-1";
    hello.extensionVersion = "1.38";
    hello.capabilities = BrowserCapabilities{true, true, true, "granted", "granted"};
    EXPECT_TRUE(hello.validate());
    EXPECT_TRUE(hello.capabilities->ready());
    hello.url = "https://example.com/";
    EXPECT_FALSE(hello.validate());
    hello.url.reset();
    hello.tabID = "anything"; // not named by the rules of "hello"
    EXPECT_TRUE(hello.validate());
    hello.capabilities->contentScript = false;
    EXPECT_TRUE(hello.validate());
    EXPECT_FALSE(hello.capabilities->ready());
}

TEST(BrowserExtensionCompatibility, Table) {
    struct Case {
        const char* version;
        std::int64_t protocol;
        bool accepted;
    };
    const Case cases[] = {
        {"1.38", 4, true},       {"1.38.0", 4, true},     {"1.39", 4, true},       {"1.100", 4, true},
        {"2", 4, true},          {"1.4", 4, false},       {"1.37.9", 4, false},    {"1.38-beta", 4, false},
        {"1..38", 4, false},     {" 1.38", 4, false},     {"", 4, false},          {"1.38", 3, false},
        {"1.38.", 4, false},     {"99999999999999999999", 4, false},               {"1.38.0.0.1", 4, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BrowserExtensionCompatibility::accepts(c.version, c.protocol), c.accepted)
            << c.version << " protocol " << c.protocol;
    }
}

} // namespace
} // namespace quenlith::browser
