#include <gtest/gtest.h>

#include <set>
#include <string>

#include "browser/browser_response.hpp"

namespace quenlith::browser {
namespace {

std::set<std::string> keysOf(const JSONValue& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.insert(key);
    }
    return keys;
}

BrowserUISnapshot idleSnapshot() {
    BrowserUISnapshot s;
    s.theme = "dark";
    s.askBeforeBlocking = true;
    return s;
}

TEST(BrowserResponse, ReplyBuildersAndTheirKeys) {
    const auto failure = BrowserResponse::failure(BrowserOperation::classify, "stale_assessment");
    EXPECT_EQ(keysOf(toJSON(failure)), (std::set<std::string>{"v", "op", "ok", "error"}));
    EXPECT_EQ(toJSON(failure), JSONValue::parse(R"({"v":4,"op":"classify","ok":false,"error":"stale_assessment"})"));
    EXPECT_EQ(toJSON(BrowserResponse::failure(BrowserOperation::hello, "extension_outdated", 2))["v"], 2);

    BrowserTabSnapshot tab{"Title", "https://example.com/", "f", "checking"};
    const auto success = BrowserResponse::success(BrowserOperation::classify, std::nullopt, std::nullopt, std::nullopt,
                                                  BrowserAction{"none"}, BrowserUISnapshot{idleSnapshot()});
    const auto json = toJSON(success);
    EXPECT_EQ(keysOf(json), (std::set<std::string>{"v", "op", "ok", "action", "snapshot"}));
    EXPECT_EQ(json["v"], 4);
    EXPECT_EQ(json["ok"], true);
    EXPECT_EQ(fromJSON<BrowserResponse>(json), success);

    const auto hello = toJSON(BrowserResponse::success(BrowserOperation::sessionStatus, true, "sid"));
    EXPECT_EQ(keysOf(hello), (std::set<std::string>{"v", "op", "ok", "session_active", "session_id"}));
    EXPECT_EQ(hello["op"], "session_status");
}

TEST(BrowserResponse, ClassificationNeverCodesItsPermission) {
    BrowserClassification plain{"d", "FOCUSED", "FOCUSED", "REGULAR", false, std::nullopt};
    BrowserClassification withPermission = plain;
    withPermission.permission = BrowserPermissionResult{"ORDINARY", "fine"};
    EXPECT_EQ(toJSON(plain), toJSON(withPermission));
    EXPECT_EQ(keysOf(toJSON(plain)),
              (std::set<std::string>{"decision_id", "page", "classification", "content_format", "is_feed"}));
    const auto back = fromJSON<BrowserClassification>(toJSON(withPermission));
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->permission);
    EXPECT_EQ(*back, plain);
    EXPECT_FALSE(fromJSON<BrowserClassification>(JSONValue{{"decision_id", "d"}, {"page", "FOCUSED"}}));
}

TEST(BrowserResponse, Surface) {
    const std::pair<const char*, const char*> cases[] = {
        {"GATEWAY", "NEUTRAL_GATEWAY"}, {"gateway", "CONTENT"}, {"UNCLEAR", "UNCLEAR"}, {"FOCUSED", "CONTENT"}, {"", "CONTENT"}};
    for (const auto& [page, surface] : cases) {
        BrowserClassification c;
        c.page = page;
        EXPECT_EQ(c.surface(), surface) << page;
    }
}

TEST(BrowserResponse, SnapshotsLeaveAbsentPartsOut) {
    const auto ui = toJSON(idleSnapshot());
    EXPECT_EQ(keysOf(ui), (std::set<std::string>{"session_active", "goal", "theme", "unstoppable",
                                                 "session_remaining_seconds", "session_duration_seconds",
                                                 "ask_before_blocking"}));
    EXPECT_EQ(ui["goal"], "");

    BrowserTabSnapshot bare{"", "", "", "waiting"};
    EXPECT_EQ(keysOf(toJSON(bare)), (std::set<std::string>{"title", "url", "fingerprint", "status", "check_first"}));

    BrowserTabSnapshot full = bare;
    full.overlay = BrowserOverlayState::withNewID("explain", "", "because");
    full.assessmentID = "a";
    full.action = "redirect";
    full.checkAfterMS = 1500.5;
    BrowserUISnapshot withTab = idleSnapshot();
    withTab.sessionID = "sid";
    withTab.tab = full;
    EXPECT_EQ(fromJSON<BrowserUISnapshot>(toJSON(withTab)), withTab);
    // Decoding requires every key written always.
    auto missing = toJSON(withTab);
    missing["tab"].erase("check_first");
    EXPECT_FALSE(fromJSON<BrowserUISnapshot>(missing));
}

TEST(BrowserResponse, OverlayIDs) {
    const BrowserOverlayState a;
    const BrowserOverlayState b;
    const auto c = BrowserOverlayState::withNewID("manual", "", "");
    for (const auto* o : {&a, &b, &c}) {
        EXPECT_EQ(o->id.size(), 36u);
        EXPECT_EQ(o->id.find_first_of("ABCDEF"), std::string::npos);
    }
    EXPECT_NE(a.id, b.id);
    EXPECT_NE(b.id, c.id);
    const auto decoded = fromJSON<BrowserOverlayState>(toJSON(c));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->id, c.id);
}

TEST(BrowserRuntimeEnded, NoticeAndAcknowledgement) {
    const BrowserRuntimeEnded notice("sid", idleSnapshot());
    const BrowserRuntimeEnded ack("sid", std::nullopt);
    EXPECT_EQ(notice.name, "quenlith_runtime_ended");
    EXPECT_EQ(ack.name, "quenlith_runtime_ended_ack");
    EXPECT_EQ(keysOf(toJSON(ack)), (std::set<std::string>{"name", "sessionID"}));

    auto activeNotice = toJSON(notice);
    activeNotice["snapshot"]["session_active"] = true;
    auto snakeCase = toJSON(ack);
    snakeCase["session_id"] = snakeCase["sessionID"];
    snakeCase.erase("sessionID");
    auto ackWithSnapshot = toJSON(ack);
    ackWithSnapshot["snapshot"] = toJSON(idleSnapshot());
    const auto noticeWithoutSnapshot = JSONValue{{"name", "quenlith_runtime_ended"}, {"sessionID", "sid"}};

    struct Case {
        const char* name;
        JSONValue message;
        bool acknowledgement;
        bool decodes;
    };
    const Case cases[] = {
        {"ack as ack", toJSON(ack), true, true},
        {"notice as notice", toJSON(notice), false, true},
        {"notice as ack", toJSON(notice), true, false},
        {"ack as notice", toJSON(ack), false, false},
        {"ack with a snapshot", ackWithSnapshot, true, false},
        {"ack with an empty session", toJSON(BrowserRuntimeEnded("", std::nullopt)), true, false},
        {"notice with an empty session", toJSON(BrowserRuntimeEnded("", idleSnapshot())), false, false},
        {"notice of an active session", activeNotice, false, false},
        {"notice without a snapshot", noticeWithoutSnapshot, false, false},
        {"session_id instead of sessionID", snakeCase, true, false},
        {"a request", JSONValue{{"v", 4}, {"op", "hello"}}, true, false},
    };
    for (const auto& c : cases) {
        const auto decoded = BrowserRuntimeEnded::decode(c.message.dump(), c.acknowledgement);
        EXPECT_EQ(decoded.has_value(), c.decodes) << c.name;
    }
    EXPECT_EQ(BrowserRuntimeEnded::decode(toJSON(notice).dump(), false), notice);
    EXPECT_FALSE(BrowserRuntimeEnded::decode("not json", true));
}

} // namespace
} // namespace quenlith::browser
