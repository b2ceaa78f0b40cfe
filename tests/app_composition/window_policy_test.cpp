/*
 * Pins down, by plain calls on values and with no window or display, how a requested URL is
 * sorted: it loads in the view, is handed back for opening elsewhere, or is dropped. Navigations,
 * new windows and the check of a frame's own address are tested apart, and nothing is shared
 * between the tests.
 */
#include <gtest/gtest.h>

#include "app_backend/window_policy.hpp"

namespace quenlith::application::test {
namespace {

using app::NavigationDecision;
using platform::shell::NavigationRequest;

TEST(WindowPolicy, NavigationDecisions) {
    struct Case {
        // Rows fill this by position: a flag, the optional URL, then a second flag.
        NavigationRequest request;
        bool sourceTrusted;
        NavigationDecision expected;
    };
    const auto openIn = [](std::string url) { return NavigationDecision{false, std::move(url)}; };
    const NavigationDecision allow{true, std::nullopt};
    const NavigationDecision cancel{false, std::nullopt};
    const std::vector<Case> cases = {
        {{true, "https://example.com/a", true}, true, openIn("https://example.com/a")},
        {{true, "HTTP://example.com/", true}, true, openIn("HTTP://example.com/")},
        {{true, "https://user@example.com/", true}, true, cancel},
        {{true, "https://:secret@example.com/", true}, true, cancel},
        {{true, "https://example.com/", true}, false, cancel},
        {{false, "https://example.com/", true}, true, cancel},
        {{true, "ftp://example.com/", true}, true, cancel},
        {{false, "quenlith://app/index.html", true}, true, allow},
        {{false, "quenlith://app/", true}, true, allow},
        {{false, "quenlith://app", true}, false, allow},
        {{true, "quenlith://app/index.html", true}, true, allow},
        {{false, "quenlith://app/other.html", true}, true, cancel},
        {{false, "quenlith://app:8080/index.html", true}, true, cancel},
        {{false, "quenlith://user@app/index.html", true}, true, cancel},
        {{false, "quenlith://other/index.html", true}, true, cancel},
        {{false, "Quenlith://app/index.html", true}, true, cancel},
        {{false, "quenlith://app/index.html", false}, true, cancel},
        {{false, std::nullopt, true}, true, cancel},
    };
    for (const auto& c : cases) {
        // The fallback text lets the row without a URL be named in a failure too.
        EXPECT_EQ(app::decideNavigation(c.request, c.sourceTrusted), c.expected) << c.request.url.value_or("(none)");
    }
}

TEST(WindowPolicy, NewWindowsOpenOnlyCleanWebLinksFromTheStartPage) {
    EXPECT_EQ(app::newWindowTarget("http://example.com/x", true), "http://example.com/x");
    EXPECT_EQ(app::newWindowTarget("https://example.com/x", true), "https://example.com/x");
    EXPECT_EQ(app::newWindowTarget("https://user:pw@example.com/x", true), std::nullopt);
    // A user name alone is enough to refuse the link, even without a password.
    EXPECT_EQ(app::newWindowTarget("https://user@example.com/x", true), std::nullopt);
    EXPECT_EQ(app::newWindowTarget("https://example.com/x", false), std::nullopt);
    EXPECT_EQ(app::newWindowTarget("javascript:alert(1)", true), std::nullopt);
    EXPECT_EQ(app::newWindowTarget(std::nullopt, true), std::nullopt);
}

TEST(WindowPolicy, TrustedFrameIsTheStartPage) {
    EXPECT_TRUE(app::isTrustedGUIFrame("quenlith://app/index.html"));
    // Query and fragment do not count in the comparison; scheme and path do.
    EXPECT_TRUE(app::isTrustedGUIFrame("quenlith://app/index.html?x=1#y"));
    EXPECT_FALSE(app::isTrustedGUIFrame("quenlith://app/other.html"));
    EXPECT_FALSE(app::isTrustedGUIFrame("https://app/index.html"));
    EXPECT_FALSE(app::isTrustedGUIFrame(""));
}

} // namespace
} // namespace quenlith::application::test
