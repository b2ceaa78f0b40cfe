#include <gtest/gtest.h>

#include <string>

#include "browser/browser_policy_store.hpp"
#include "browser/browser_url.hpp"

namespace quenlith::browser {
namespace {

TEST(BrowserURL, Canonical) {
    struct Case {
        std::string url;
        std::optional<std::string> canonical;
    };
    const Case cases[] = {
        {"  HTTPS://Example.COM.:443/a/B?x=Y#f ", "https://example.com/a/B?x=Y"},
        {"\n\thttp://example.com\n", "http://example.com"},
        {"http://example.com:80/", "http://example.com/"},
        {"http://example.com:8080/", "http://example.com:8080/"},
        {"https://example.com:8443/", "https://example.com:8443/"},
        {"https://example.com:80/", "https://example.com:80/"},
        {"http://example.com:443/", "http://example.com:443/"},
        {"http://example.com:/p", "http://example.com/p"},
        {"https://..example.com../p", "https://example.com/p"},
        {"https://example.com/%7Ea?Q=%20", "https://example.com/%7Ea?Q=%20"},
        {"https://[::1]:443/x", "https://[::1]/x"},
        {"https://127.0.0.1/", "https://127.0.0.1/"},
        {"https://example.com?q", "https://example.com?q"},
        {"https://example.com/#", "https://example.com/"},
        // Unusable.
        {"ftp://example.com/", std::nullopt},
        {"example.com/path", std::nullopt},
        {"//example.com/", std::nullopt},
        {"https://user@example.com/", std::nullopt},
        {"https://user:secret@example.com/", std::nullopt},
        {"https://@example.com/", std::nullopt},
        {"https://.../", std::nullopt},
        {"https:///path", std::nullopt},
        {"https:example.com", std::nullopt},
        {"https://example.com/a b", std::nullopt},
        {"https://ex\xC3\xA4mple.com/", std::nullopt},
        {"https://example.com/%zz", std::nullopt},
        {"https://example.com:99999/", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BrowserURL::canonical(c.url), c.canonical) << c.url;
        if (c.canonical) {
            EXPECT_EQ(BrowserURL::canonical(*c.canonical), c.canonical) << "idempotent: " << c.url;
        }
    }
}

TEST(BrowserURL, LengthLimit) {
    const std::string base = "https://example.com/";
    const std::string at = base + std::string(8192 - base.size(), 'a');
    const std::string over = at + "a";
    EXPECT_EQ(BrowserURL::canonical(at), at);
    EXPECT_EQ(BrowserURL::canonical(over), std::nullopt);
    // The limit applies to the canonical form: a default port and a fragment do not count.
    EXPECT_EQ(BrowserURL::canonical("https://example.com:443/" + std::string(8192 - base.size(), 'a') + "#frag"), at);
}

TEST(BrowserURL, HostAndMatching) {
    EXPECT_EQ(BrowserURL::host("HTTPS://WWW.Example.com./x"), "www.example.com");
    EXPECT_EQ(BrowserURL::host("mailto:a@example.com"), std::nullopt);

    const BrowserRule exact{"r1", "example.com", false, "redirect"};
    const BrowserRule subdomains{"r2", ".Example.COM.", true, "close"};
    const BrowserRule empty{"r3", "..", true, "close"};
    struct Case {
        const BrowserRule* rule;
        const char* url;
        bool matches;
    };
    const Case cases[] = {
        {&exact, "https://example.com/a", true},
        {&exact, "https://EXAMPLE.com./", true},
        {&exact, "https://www.example.com/", false},
        {&exact, "https://notexample.com/", false},
        {&subdomains, "https://example.com/", true},
        {&subdomains, "https://a.b.example.com/", true},
        {&subdomains, "https://notexample.com/", false},
        {&subdomains, "https://example.com.evil.net/", false},
        {&subdomains, "not a url", false},
        {&empty, "https://example.com/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BrowserURL::matches(*c.rule, c.url), c.matches) << c.rule->host << " " << c.url;
    }
}

TEST(BrowserPolicyStore, MatchingFirstRuleWinsAndImplicitAllowlistBlock) {
    BrowserPolicyStore store;
    EXPECT_EQ(store.sessionSnapshot().mode, "blocklist");
    store.replaceAccepted("blocklist", {{"r1", "example.com", true, "allow"}, {"r2", "www.example.com", false, "close"}});
    EXPECT_EQ(store.matching("https://www.example.com/")->id, "r1");
    EXPECT_EQ(store.matching("https://other.org/"), std::nullopt);
    EXPECT_EQ(store.matching("not a url"), std::nullopt);

    store.replaceAccepted("allowlist", {{"r1", "example.com", false, "allow"}});
    EXPECT_EQ(store.matching("https://example.com/")->id, "r1");
    EXPECT_EQ(store.matching("https://Other.org./x"),
              (BrowserRule{"implicit-allowlist-block", "other.org", false, "redirect"}));
    EXPECT_EQ(store.matching("ftp://other.org/"),
              (BrowserRule{"implicit-allowlist-block", "invalid.local", false, "redirect"}));
}

TEST(BrowserPolicyStore, ReplaceKeepsValidRulesAndDerivesTheMode) {
    BrowserPolicyStore store;
    const std::vector<BrowserRule> rules{
        {"keep-1", "Example.com.", true, "redirect"},
        {"", "empty-id.com", true, "redirect"},
        {"long", std::string(254, 'a'), true, "redirect"},
        {"action", "action.com", true, "block"},
        {"host", "bad host", true, "close"},
        {"dots", "...", true, "close"},
        {"keep-2", "allowed.com", false, "allow"},
    };
    store.replace(rules);
    const auto policy = store.sessionSnapshot();
    EXPECT_EQ(policy.mode, "allowlist");
    ASSERT_EQ(policy.rules.size(), 2u);
    EXPECT_EQ(policy.rules[0], rules[0]) << "kept rules stay unchanged";
    EXPECT_EQ(policy.rules[1].id, "keep-2");
    EXPECT_EQ(toJSON(store.sitePolicySnapshot()),
              JSONValue::parse(R"({"mode":"allowlist","blocklist":[],"allowlist":["example.com","allowed.com"]})"));

    store.replace({rules[0]});
    EXPECT_EQ(store.sessionSnapshot().mode, "blocklist");
    store.replace({rules[1], rules[3]});
    EXPECT_EQ(store.sessionSnapshot(), (neighbours::BrowserSessionSitePolicy{"blocklist", {}}));
}

TEST(BrowserPolicyStore, ReplaceSitePolicyCollapsesHosts) {
    BrowserPolicyStore store;
    store.replaceSitePolicy("anything", {"Example.COM", "https://example.com/path", "news.example.com", "bad host"},
                            {"ignored.org"});
    const auto policy = store.sessionSnapshot();
    EXPECT_EQ(policy.mode, "blocklist");
    ASSERT_EQ(policy.rules.size(), 2u);
    EXPECT_EQ(policy.rules[0].host, "example.com");
    EXPECT_EQ(policy.rules[1].host, "news.example.com");
    for (const auto& rule : policy.rules) {
        EXPECT_TRUE(rule.includeSubdomains);
        EXPECT_EQ(rule.action, "redirect");
        EXPECT_EQ(rule.id.size(), 36u);
        EXPECT_TRUE(rule.policyIdentifier());
    }
    store.replaceSitePolicy("allowlist", {"blocked.org"}, {"docs.org"});
    EXPECT_EQ(toJSON(store.sitePolicySnapshot()),
              JSONValue::parse(R"({"mode":"allowlist","blocklist":[],"allowlist":["docs.org"]})"));
    EXPECT_EQ(store.snapshot()[0].action, "allow");
}

TEST(BrowserRule, JSONCodingAndPolicyIdentifier) {
    const BrowserRule rule{"site-0E5D1C8B-6F2A-4B3C-9D4E-5F6A7B8C9D0E", "example.com", true, "close"};
    EXPECT_EQ(fromJSON<BrowserRule>(toJSON(rule)), rule);
    EXPECT_EQ(rule.policyIdentifier(), "0e5d1c8b-6f2a-4b3c-9d4e-5f6a7b8c9d0e");
    auto missing = toJSON(rule);
    missing.erase("includeSubdomains");
    EXPECT_FALSE(fromJSON<BrowserRule>(missing));
}

} // namespace
} // namespace quenlith::browser
