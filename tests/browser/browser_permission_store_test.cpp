/*
 * Exercises the page state that the permission store keeps per tab key, with hand-built requests
 * and a clock the tests move. An event returns a snapshot, which may name an assessment in flight;
 * that ID is exchanged for the assessment, and completing it with a model answer gives the next
 * snapshot. Verdicts are shared between tabs by URL, and approved tasks between all tabs, so many
 * tests use two keys to see one tab's result reach the other. The last test drives the store with
 * random steps and checks that the states stay within a fixed table.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "browser/browser_permission_store.hpp"

namespace quenlith::browser {
namespace {

using Assessment = BrowserPermissionStore::Assessment;

// Two documents and two URLs are enough to tell apart what belongs to a document, such as a check
// in flight, from what belongs to a URL, such as a verdict.
const std::string kDocA(64, 'a');
const std::string kDocB(64, 'b');
const std::string kURL = "https://example.com/page";
const std::string kOtherURL = "https://other.org/";

// The base of all the builders. The tab ID is the same everywhere because the tests name a tab by
// the key they pass to the store, and fields not set here stay absent.
BrowserRequest pageEvent(std::string event) {
    BrowserRequest r;
    r.v = 4;
    r.op = BrowserOperation::pageEvent;
    r.tabID = "tab-00001";
    r.event = std::move(event);
    return r;
}

BrowserRequest navigate(const std::string& fingerprint, const std::string& url, bool active = true) {
    auto r = pageEvent("navigate");
    r.documentFingerprint = fingerprint;
    r.url = url;
    r.title = "Title";
    r.active = active;
    return r;
}

// An explanation counts only with the ID of the overlay that is on screen, so callers take it from
// the latest snapshot.
BrowserRequest explain(const std::string& overlayID, std::string text) {
    auto r = pageEvent("explain");
    r.overlayID = overlayID;
    r.explanation = std::move(text);
    return r;
}

BrowserRequest withOverlay(std::string event, const std::string& overlayID) {
    auto r = pageEvent(std::move(event));
    r.overlayID = overlayID;
    return r;
}

BrowserRequest withAssessment(std::string event, const std::string& assessmentID) {
    auto r = pageEvent(std::move(event));
    r.assessmentID = assessmentID;
    return r;
}

// An answer without a permission part, as a check without approved tasks may get it.
BrowserClassification result(std::string page, std::string format = "REGULAR", bool feed = false,
                             std::optional<BrowserPermissionResult> permission = std::nullopt) {
    return BrowserClassification{"decision", std::move(page), "", std::move(format), feed, std::move(permission)};
}

// An answer with a permission part. The page word is given separately, so that tests can let the
// two disagree.
BrowserClassification access(std::string word, std::string page = "FOCUSED", std::string reason = "") {
    return result(std::move(page), "REGULAR", false, BrowserPermissionResult{std::move(word), std::move(reason)});
}

class PermissionStore : public ::testing::Test {
protected:
    // Seconds, while snapshots count in milliseconds: moving this by 5 uses up a checkAfterMS of
    // 5000.
    double now = 1000;
    BrowserPermissionStore store{[this] { return now; }};

    std::optional<BrowserTabSnapshot> send(const std::string& key, const BrowserRequest& r, bool ask = true,
                                           std::optional<std::string> manual = std::nullopt) {
        return store.event(key, r, ask, manual);
    }

    // The assessment in flight that a snapshot names.
    Assessment inFlight(const std::string& key, const BrowserTabSnapshot& snap) {
        // A missing assessment is recorded as a failure, and the empty fallback lets the test go
        // on to its other checks.
        EXPECT_TRUE(snap.assessmentID) << "no assessment in flight";
        auto a = store.assessment(key, snap.assessmentID.value_or(""), snap.fingerprint);
        EXPECT_TRUE(a);
        return a.value_or(Assessment{});
    }

    // Navigates `key` to a document and completes its first check with `c`.
    BrowserTabSnapshot judge(const std::string& key, const std::string& fp, const std::string& url,
                             std::optional<BrowserClassification> c, bool ask = true) {
        const auto snap = send(key, navigate(fp, url), ask);
        // Needs a URL without a terminal verdict; otherwise the navigation is answered from that
        // verdict and there is no assessment to complete.
        const auto a = inFlight(key, *snap);
        return *store.completed(a, c, std::nullopt, ask);
    }
};

// Reading does not create a page, and neither does closing an unknown one; a poll does. After a
// close the key is unknown again.
TEST_F(PermissionStore, ClosedNeverCreatesAPage) {
    EXPECT_FALSE(send("k", pageEvent("closed")));
    EXPECT_FALSE(store.read("k", std::nullopt));
    const auto snap = send("k", pageEvent("poll"));
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->status, "waiting");
    EXPECT_TRUE(store.read("k", std::nullopt));
    EXPECT_FALSE(send("k", pageEvent("closed")));
    EXPECT_FALSE(store.read("k", std::nullopt));
}

// A poll may name a document the store has not seen. It creates the page, but the fingerprint is
// not taken over and no check starts until a navigation announces the document.
TEST_F(PermissionStore, AFirstEventOfAnotherDocumentStartsNothing) {
    auto poll = pageEvent("poll");
    poll.documentFingerprint = kDocA;
    poll.active = true;
    const auto snap = send("k", poll);
    EXPECT_EQ(snap->status, "waiting");
    EXPECT_FALSE(snap->assessmentID);
    EXPECT_EQ(snap->fingerprint, "");
    const auto started = send("k", navigate(kDocA, kURL));
    EXPECT_EQ(started->status, "checking");
    EXPECT_TRUE(started->assessmentID);
}

// The fingerprint decides, not the URL or the time passed: the same document keeps its assessment
// ID, while another document on the same URL gets a new one.
TEST_F(PermissionStore, NavigatingToTheSameDocumentKeepsTheCheck) {
    const auto first = send("k", navigate(kDocA, kURL));
    now += 3;
    const auto again = send("k", navigate(kDocA, kURL));
    EXPECT_EQ(again->assessmentID, first->assessmentID);
    const auto other = send("k", navigate(kDocB, kURL));
    EXPECT_NE(other->assessmentID, first->assessmentID);
}

TEST_F(PermissionStore, InactiveTabsAreNeverAssessed) {
    const auto snap = send("k", navigate(kDocA, kURL, false));
    EXPECT_EQ(snap->status, "waiting");
    EXPECT_FALSE(snap->assessmentID);
    EXPECT_FALSE(snap->checkAfterMS);
    auto inactive = pageEvent("inactive");
    inactive.active = true; // the event word wins over the field
    EXPECT_FALSE(send("k", inactive)->assessmentID);
    // This event carries no fingerprint; the check that starts is for the document the earlier
    // navigation left in the page.
    EXPECT_TRUE(send("k", pageEvent("active"))->assessmentID);
}

TEST_F(PermissionStore, TerminalVerdictsApplyOnNavigation) {
    judge("focused", kDocA, kURL, result("FOCUSED"));
    // A different tab and document on the same URL takes over the verdict at once, with no check
    // started.
    auto snap = send("other", navigate(kDocB, kURL));
    EXPECT_EQ(snap->status, "focused");
    EXPECT_FALSE(snap->assessmentID);

    judge("distracting", kDocA, kOtherURL, result("DISTRACTING"));
    // The same stored verdict shows differently by the ask setting: with it the user gets the
    // explain overlay and no action, without it the manual overlay and a redirect.
    snap = send("ask", navigate(kDocB, kOtherURL), true);
    EXPECT_EQ(snap->status, "blocked");
    EXPECT_EQ(snap->overlay->view, "explain");
    EXPECT_FALSE(snap->action);
    EXPECT_FALSE(snap->assessmentID);
    snap = send("no-ask", navigate(kDocB, kOtherURL), false);
    EXPECT_EQ(snap->status, "blocked");
    EXPECT_EQ(snap->overlay->view, "manual");
    EXPECT_EQ(snap->action, "redirect");
    EXPECT_EQ(store.terminalVerdict(kOtherURL), "DISTRACTING");
    EXPECT_EQ(store.linkVerdicts().size(), 2u);
}

// A first UNCLEAR is retried after 5 seconds and a second one after 20. GATEWAY waits 20 seconds
// and sets the count back, so the UNCLEAR after it waits 5 again.
TEST_F(PermissionStore, UnclearBacksOffAndGatewayRestartsTheCount) {
    auto snap = judge("k", kDocA, kURL, result("UNCLEAR"));
    EXPECT_EQ(snap.status, "neutral");
    EXPECT_EQ(snap.checkAfterMS, 5000);
    // A neutral page shows up among the link verdicts but leaves no terminal verdict, so the URL
    // is still open to later checks.
    EXPECT_EQ(store.linkVerdicts().at(kURL), "NEUTRAL");
    EXPECT_FALSE(store.terminalVerdict(kURL));

    // The clock moves exactly to the due time, which is enough for the poll to start the next
    // check; inFlight would report it if none had started.
    now += 5;
    snap = *send("k", pageEvent("poll"));
    snap = *store.completed(inFlight("k", snap), result("UNCLEAR"), std::nullopt, true);
    EXPECT_EQ(snap.checkAfterMS, 20000);

    now += 20;
    snap = *send("k", pageEvent("poll"));
    snap = *store.completed(inFlight("k", snap), result("GATEWAY"), std::nullopt, true);
    EXPECT_EQ(snap.checkAfterMS, 20000);

    now += 20;
    snap = *send("k", pageEvent("poll"));
    snap = *store.completed(inFlight("k", snap), result("UNCLEAR"), std::nullopt, true);
    EXPECT_EQ(snap.checkAfterMS, 5000);
}

TEST_F(PermissionStore, CheckAfterIsNeverNegative) {
    judge("k", kDocA, kURL, result("UNCLEAR"));
    // The check was due at 1005 and the clock now stands at 1060; the remainder is held at 0
    // instead of becoming -55000.
    now += 60; // long past the due time
    const auto snap = store.read("k", std::nullopt);
    EXPECT_EQ(snap->checkAfterMS, 0);
}

// Approves one task: the tab is blocked, the user explains, the model names a new task.
class PermissionStoreWithTask : public PermissionStore {
protected:
    // Leaves one approved task and a FOCUSED verdict for the URL. Its ASSERTs end only this
    // helper, so callers check the task list where it matters.
    void approveTask(const std::string& key, const std::string& url) {
        const auto blocked = judge(key, kDocA, url, result("DISTRACTING"));
        ASSERT_EQ(blocked.overlay->view, "explain");
        const auto reviewing = send(key, explain(blocked.overlay->id, "Reading the docs"));
        ASSERT_EQ(reviewing->overlay->view, "reviewing");
        const auto a = inFlight(key, *reviewing);
        ASSERT_EQ(a.mode, "explanation");
        // The page word is still DISTRACTING: in explanation mode the permission word decides, and
        // NEW_TASK turns the page to focused.
        const auto done = store.completed(a, access("NEW_TASK", "DISTRACTING"), std::nullopt, true);
        ASSERT_EQ(done->status, "focused");
    }
};

TEST_F(PermissionStoreWithTask, NewTaskInExplanationModeApprovesATask) {
    approveTask("k", kURL);
    ASSERT_EQ(store.approvedTasks().size(), 1u);
    EXPECT_EQ(store.approvedTasks()[0].explanation, "Reading the docs");
    EXPECT_EQ(store.terminalVerdict(kURL), "FOCUSED");
    // The next check carries the task list.
    const auto snap = send("k2", navigate(kDocB, kOtherURL));
    // The assessment carries the revision and the list as they were when it began, so the store
    // can tell later whether its answer was judged against the current tasks.
    const auto a = inFlight("k2", *snap);
    EXPECT_EQ(a.taskRevision, 1u);
    EXPECT_EQ(a.approvedTasks, store.approvedTasks());
}

// With one approved task only "T1" names one. "T2" is beyond the list, and the spelling is exact:
// a leading zero, a sign, a missing number or a small letter makes the answer an error, not a
// denial.
TEST_F(PermissionStoreWithTask, TaskReferencesMustNameAnApprovedTask) {
    approveTask("k", kURL);
    struct Case {
        const char* word;
        const char* status;
    };
    const Case cases[] = {{"T1", "focused"}, {"T2", "error"}, {"T01", "error"}, {"T+1", "error"},
                          {"T", "error"},    {"t1", "error"}, {"DENIED", "blocked"}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string key = "case-" + std::to_string(n);
        const std::string url = "https://site" + std::to_string(n++) + ".org/";
        const auto snap = judge(key, kDocB, url, access(c.word, "DISTRACTING"));
        EXPECT_EQ(snap.status, c.status) << c.word;
    }
    // Without a permission part the answer does not fit a check that carried tasks.
    EXPECT_EQ(judge("plain", kDocB, "https://plain.org/", result("FOCUSED")).status, "error");
}

TEST_F(PermissionStoreWithTask, TaskReferencesAreInvalidInExplanationMode) {
    approveTask("k", kURL);
    // With a task approved, a check must get a permission part; a plain DISTRACTING would give an
    // error here and no overlay to explain from.
    const auto blocked = judge("e", kDocA, kOtherURL, access("DENIED", "DISTRACTING"));
    const auto reviewing = send("e", explain(blocked.overlay->id, "Please"));
    // T1 does exist and would be accepted in an ordinary check. An explanation asks for a ruling
    // on something new, so a reference to an old task does not answer it.
    const auto snap = store.completed(inFlight("e", *reviewing), access("T1"), std::nullopt, true);
    EXPECT_EQ(snap->status, "error");
    // In an explanation the error has an overlay of its own; a failed ordinary check shows none.
    EXPECT_EQ(snap->overlay->view, "error");
}

TEST_F(PermissionStore, AccessWordsFollowTheRules) {
    // Without tasks a permission part may still come; ORDINARY needs a focused page.
    EXPECT_EQ(judge("a", kDocA, "https://a.org/", access("ORDINARY")).status, "focused");
    // An answer that contradicts itself is an error and not a block.
    EXPECT_EQ(judge("b", kDocA, "https://b.org/", access("ORDINARY", "DISTRACTING")).status, "error");
    // NEW_TASK is valid only as the answer to an explanation, and this is an ordinary check.
    EXPECT_EQ(judge("c", kDocA, "https://c.org/", access("NEW_TASK")).status, "error");
    EXPECT_EQ(judge("d", kDocA, "https://d.org/", access("MAYBE")).status, "error");
    // A relevant regular feed is not focused by itself; a short clip of it is.
    EXPECT_EQ(judge("e", kDocA, "https://e.org/", result("FOCUSED", "REGULAR", true)).status, "blocked");
    // Page word and feed flag are the same as in the line before; the format alone changes the
    // outcome.
    EXPECT_EQ(judge("f", kDocA, "https://f.org/", result("FOCUSED", "SHORT_FORM", true)).status, "focused");
}

// The answer was judged against a task list that has changed since, so it is dropped: no verdict
// is stored for the URL, and the page stays in "checking" with no assessment and a wait of 0, so
// that the next event asks again.
TEST_F(PermissionStoreWithTask, ACheckStartedBeforeATaskApprovalIsNotCommitted) {
    const auto started = send("early", navigate(kDocB, kOtherURL));
    const auto early = inFlight("early", *started);
    approveTask("k", kURL);
    const auto snap = store.completed(early, result("DISTRACTING"), std::nullopt, true);
    EXPECT_EQ(snap->status, "checking");
    EXPECT_FALSE(snap->assessmentID);
    EXPECT_EQ(snap->checkAfterMS, 0);
    EXPECT_FALSE(store.terminalVerdict(kOtherURL));
    // The next event starts a check against the new list.
    EXPECT_EQ(inFlight("early", *send("early", pageEvent("poll"))).taskRevision, 1u);
}

TEST_F(PermissionStore, ARefusedExplanationShowsTheModelsReason) {
    // Every explanation starts from a blocked page, because that is where the overlay ID comes
    // from.
    const auto blocked = judge("k", kDocA, kURL, result("DISTRACTING"));
    const auto reviewing = send("k", explain(blocked.overlay->id, "I need it"));
    const auto snap =
        store.completed(inFlight("k", *reviewing), access("DENIED", "DISTRACTING", "Not for this goal"), std::nullopt, true);
    EXPECT_EQ(snap->status, "blocked");
    // The denied overlay keeps both the model's reason and the user's own text.
    EXPECT_EQ(snap->overlay->view, "denied");
    EXPECT_EQ(snap->overlay->reason, "Not for this goal");
    EXPECT_EQ(snap->overlay->explanation, "I need it");
    // The user may explain again from the denied overlay.
    EXPECT_EQ(send("k", explain(snap->overlay->id, "Again"))->overlay->view, "reviewing");
}

TEST_F(PermissionStore, ExplanationsMustSaySomethingAndAreKeptAsSent) {
    const auto blocked = judge("k", kDocA, kURL, result("DISTRACTING"));
    // Blank in the Unicode sense, not only in ASCII: none of these starts a check.
    const struct {
        const char* name;
        std::string text;
    } blanks[] = {
        {"spaces, tab and newline", " \n\t "},
        {"no-break space", "\xC2\xA0"},
        {"em space between line feeds", "\n\xE2\x80\x83\n"},
        {"ideographic space", "\xE3\x80\x80\xE3\x80\x80"},
        {"narrow no-break and medium mathematical space", "\xE2\x80\xAF\xE2\x81\x9F"},
        {"line and paragraph separators, next line", "\xE2\x80\xA8\xE2\x80\xA9\xC2\x85"},
        {"ogham space mark and hair space", "\xE1\x9A\x80\xE2\x80\x8A"},
        {"byte order mark", "\xEF\xBB\xBF"},
        {"zero width spaces", "\xE2\x80\x8B\xE2\x80\x8B"},
        {"Mongolian vowel separator", "\xE1\xA0\x8E"},
        {"invisible marks among blanks", " \xEF\xBB\xBF\n\xE2\x80\x8B\xC2\xA0\xE1\xA0\x8E"},
    };
    for (const auto& blank : blanks) {
        SCOPED_TRACE(blank.name);
        const auto snap = send("k", explain(blocked.overlay->id, blank.text));
        // The overlay keeps its ID in every round, which is why the loop can go on using the one
        // from the start.
        EXPECT_EQ(snap->overlay->id, blocked.overlay->id);
        EXPECT_EQ(snap->overlay->view, "explain");
        EXPECT_FALSE(snap->assessmentID);
    }
    // The wrong overlay id or no ask-before-blocking: nothing happens either.
    EXPECT_FALSE(send("k", explain("other-overlay", "Because"))->assessmentID);
    // Here the text and the overlay ID are both good; the ask flag given with the event is what
    // stops it.
    EXPECT_FALSE(send("k", explain(blocked.overlay->id, "Because"), false)->assessmentID);
    // Blanks matter only for deciding whether something was said. The text goes to the model and
    // back to the overlay untrimmed.
    auto snap = send("k", explain(blocked.overlay->id, "  Because\n"));
    EXPECT_EQ(inFlight("k", *snap).explanation, "  Because\n");
    EXPECT_EQ(snap->overlay->explanation, "  Because\n");
    // Invisible marks around a word do not hide it: that counts as something said.
    const auto other = judge("z", kDocB, kOtherURL, result("DISTRACTING"));
    EXPECT_TRUE(send("z", explain(other.overlay->id, "\xE2\x80\x8B" "Docs\xEF\xBB\xBF"))->assessmentID);
}

TEST_F(PermissionStore, AnExplicitRequestYieldsToANewerCommittedVerdict) {
    // Tabs A and B are blocked on the same URL and both explain; B's newer check approves first.
    const auto blockedA = judge("A", kDocA, kURL, result("DISTRACTING"));
    // No check is needed for B: the verdict from tab A already blocks it, and its overlay can be
    // explained from.
    const auto blockedB = send("B", navigate(kDocB, kURL));
    const auto a = inFlight("A", *send("A", explain(blockedA.overlay->id, "First")));
    const auto b = inFlight("B", *send("B", explain(blockedB->overlay->id, "Second")));
    // Sequence numbers follow the order in which the checks began, whichever of them finishes
    // first.
    ASSERT_GT(b.sequence, a.sequence);
    EXPECT_EQ(store.completed(b, access("NEW_TASK", "DISTRACTING"), std::nullopt, true)->status, "focused");
    // A's answer says DENIED, but B's later check has already settled the URL, so A takes over
    // that verdict and the denial is not stored.
    const auto snap = store.completed(a, access("DENIED", "DISTRACTING", "no"), std::nullopt, true);
    EXPECT_EQ(snap->status, "focused");
    EXPECT_EQ(store.terminalVerdict(kURL), "FOCUSED");
}

// The counterpart to the test above: the stored DISTRACTING is older than the explanation and must
// not answer it, or no explanation could ever succeed.
TEST_F(PermissionStore, AnExplicitRequestIsJudgedDespiteAnOlderVerdict) {
    const auto blocked = judge("A", kDocA, kURL, result("DISTRACTING"));
    const auto a = inFlight("A", *send("A", explain(blocked.overlay->id, "Work")));
    EXPECT_EQ(store.completed(a, access("NEW_TASK", "DISTRACTING"), std::nullopt, true)->status, "focused");
}

TEST_F(PermissionStore, StaleResultsChangeNothing) {
    const auto first = send("k", navigate(kDocA, kURL));
    const auto old = inFlight("k", *first);
    const auto moved = send("k", navigate(kDocB, kURL));
    // A late answer for the document left behind returns the page exactly as it is now, with the
    // new check still in flight.
    EXPECT_EQ(store.completed(old, result("DISTRACTING"), std::nullopt, true), moved);
    EXPECT_FALSE(store.isCurrent(old));
    // The other ways to end an assessment refuse a stale one too.
    EXPECT_FALSE(store.deferAssessment(old));
    EXPECT_FALSE(store.reuseTerminal(old, true));
    // Closing and reopening the key makes a new page lifetime.
    const auto current = inFlight("k", *moved);
    // Key, document and URL are the same as before, yet the old assessment does not fit the
    // reopened page. Its answer returns nothing at all, not even the new page's snapshot.
    send("k", pageEvent("closed"));
    send("k", navigate(kDocB, kURL));
    EXPECT_FALSE(store.completed(current, result("FOCUSED"), std::nullopt, true));
    // Another epoch.
    const auto fresh = inFlight("k", *store.read("k", std::nullopt));
    // Clearing also ends the assessments that were in flight, so their answers find no page to
    // change.
    store.clear();
    EXPECT_FALSE(store.completed(fresh, result("FOCUSED"), std::nullopt, true));
}

TEST_F(PermissionStore, CommitOrderAndReuse) {
    const auto a = inFlight("A", *send("A", navigate(kDocA, kURL)));
    const auto b = inFlight("B", *send("B", navigate(kDocB, kURL)));
    // With the second argument set, the check must also be the newest to have a say on its URL,
    // not only the one its own tab is waiting for.
    EXPECT_TRUE(store.isCurrent(a, true));
    store.completed(b, result("DISTRACTING"), std::nullopt, false);
    EXPECT_TRUE(store.isCurrent(a));
    // A's tab still waits for this check, but B began later and has committed its verdict for the
    // same URL.
    EXPECT_FALSE(store.isCurrent(a, true)) << "a newer assessment of the URL committed";
    // Settles A from the verdict B stored, without a model answer; the ask flag is off, so the
    // block comes with a redirect.
    const auto reused = store.reuseTerminal(a, false);
    EXPECT_EQ(reused->status, "blocked");
    EXPECT_EQ(reused->action, "redirect");
}

TEST_F(PermissionStore, ManualActionsOverrideTheModel) {
    // The manual action takes the place of a check: the page is blocked at once and nothing is
    // sent to the model.
    auto snap = send("k", navigate(kDocA, kURL), true, std::string("close"));
    EXPECT_EQ(snap->status, "blocked");
    EXPECT_EQ(snap->overlay->view, "manual");
    EXPECT_EQ(snap->action, "close");
    EXPECT_FALSE(snap->assessmentID);
    const auto overlayID = snap->overlay->id;
    EXPECT_EQ(send("k", pageEvent("poll"), true, std::string("close"))->overlay->id, overlayID) << "same overlay kept";
    // "none" is a decision as well: it lifts the block and leaves the page neutral, whereas
    // std::nullopt means that no rule applies.
    snap = store.read("k", std::string("none"));
    EXPECT_EQ(snap->status, "neutral");
    EXPECT_FALSE(snap->overlay);
    // A capture resolved by a rule.
    const auto a = inFlight("j", *send("j", navigate(kDocA, kOtherURL)));
    // There is no classification to give; the manual action alone settles the check.
    snap = store.completed(a, std::nullopt, std::string("redirect"), true);
    EXPECT_EQ(snap->action, "redirect");
    EXPECT_EQ(snap->overlay->view, "manual");
}

TEST_F(PermissionStore, FailuresRetryOrShowTheErrorOverlay) {
    // An absent classification means the check failed. The page is not blocked for it and is tried
    // again after 20 seconds.
    auto snap = judge("k", kDocA, kURL, std::nullopt);
    EXPECT_EQ(snap.status, "error");
    EXPECT_FALSE(snap.overlay);
    EXPECT_EQ(snap.checkAfterMS, 20000);
    // A capture failure while the explain overlay is up ends with the error overlay; retry starts over.
    const auto blocked = judge("j", kDocA, kOtherURL, result("DISTRACTING"));
    const auto reviewing = send("j", explain(blocked.overlay->id, "Work"));
    // The event must name the check in flight. The page was being reviewed, so the user sees the
    // error instead of an overlay that waits forever.
    snap = *send("j", withAssessment("capture_failed", *reviewing->assessmentID));
    EXPECT_EQ(snap.status, "error");
    EXPECT_EQ(snap.overlay->view, "error");
    EXPECT_FALSE(send("j", withOverlay("retry", "other"))->assessmentID);
    // The explanation is still held, so the retry goes back to reviewing without asking the user
    // for the text again.
    snap = *send("j", withOverlay("retry", snap.overlay->id));
    EXPECT_EQ(snap.overlay->view, "reviewing");
    EXPECT_TRUE(snap.assessmentID);
    // Defer withdraws the check and makes the tab inactive.
    snap = *send("j", withAssessment("defer", *snap.assessmentID));
    // The reviewing overlay stays up although no check is running, so the page is not uncovered
    // while the tab is away.
    EXPECT_FALSE(snap.assessmentID);
    EXPECT_EQ(snap.overlay->view, "reviewing");
}

TEST_F(PermissionStore, InvalidatingAssessments) {
    // Four pages in four conditions: a check in flight, a neutral page, a manual action and a
    // terminal verdict. Each has its own URL so that no verdict is shared.
    const auto flying = inFlight("flying", *send("flying", navigate(kDocA, "https://flying.org/")));
    judge("neutral", kDocA, "https://neutral.org/", result("GATEWAY"));
    // A neutral page with no due time left: a manual "none".
    store.read("neutral", std::string("none"));
    send("manual", navigate(kDocA, "https://manual.org/"), true, std::string("close"));
    judge("terminal", kDocA, "https://terminal.org/", result("DISTRACTING"));
    store.invalidateAssessments();
    // A check cut off in flight counts as failed, and its assessment can no longer be completed.
    EXPECT_EQ(store.read("flying", std::nullopt)->status, "error");
    EXPECT_FALSE(store.isCurrent(flying));
    auto neutral = store.read("neutral", std::nullopt);
    EXPECT_EQ(neutral->status, "neutral");
    // The neutral page is due again at once.
    EXPECT_EQ(neutral->checkAfterMS, 0);
    auto manual = store.read("manual", std::nullopt);
    // The manual state is dropped entirely, and the page goes back to waiting until the next event
    // starts a check.
    EXPECT_EQ(manual->status, "waiting");
    EXPECT_FALSE(manual->overlay);
    EXPECT_FALSE(manual->action);
    // A terminal verdict survives, overlay included; only what was unfinished or set by hand is
    // undone.
    EXPECT_EQ(store.read("terminal", std::nullopt)->overlay->view, "explain");
    EXPECT_TRUE(send("manual", pageEvent("poll"))->assessmentID);
}

TEST_F(PermissionStore, ConnectionLossFailsTheProfilesChecks) {
    send("chromium:chrome:profile-1:tab-1", navigate(kDocA, kURL));
    send("chromium:chrome:profile-10:tab-1", navigate(kDocA, kURL));
    // "profile-1" is also the beginning of "profile-10", so a plain prefix comparison would fail
    // both. The prefix comes here without its closing colon and in closeProfile with it, and
    // either way the other profile must be left alone.
    store.connectionUnavailable("chromium:chrome:profile-1");
    EXPECT_EQ(store.read("chromium:chrome:profile-1:tab-1", std::nullopt)->status, "error");
    EXPECT_EQ(store.read("chromium:chrome:profile-10:tab-1", std::nullopt)->status, "checking");
    store.closeProfile("chromium:chrome:profile-1:");
    EXPECT_FALSE(store.read("chromium:chrome:profile-1:tab-1", std::nullopt));
    EXPECT_TRUE(store.read("chromium:chrome:profile-10:tab-1", std::nullopt));
}

TEST_F(PermissionStore, ShortClipsHideTheNextDocument) {
    auto a = inFlight("k", *send("k", navigate(kDocA, kURL)));
    // The tab moves on before the first answer arrives. That answer is too late for its own
    // document, but a short clip tells something about what follows it, so the page now showing is
    // covered by the checking overlay until it has been judged.
    send("k", navigate(kDocB, "https://clips.org/2"));
    auto snap = store.completed(a, result("FOCUSED", "SHORT_FORM"), std::nullopt, true);
    EXPECT_TRUE(snap->checkFirst);
    EXPECT_EQ(snap->overlay->view, "checking");
}

// Every status and overlay pair the page states allow.
const std::set<std::pair<std::string, std::string>> kStates{
    {"waiting", ""},          {"checking", ""},        {"checking", "checking"}, {"checking", "reviewing"},
    {"focused", ""},          {"neutral", ""},         {"blocked", "explain"},   {"blocked", "denied"},
    {"blocked", "manual"},    {"error", ""},           {"error", "error"},
};

TEST(PermissionStoreRandomized, StatesStayWithinTheStateTable) {
    double now = 0;
    BrowserPermissionStore store([&now] { return now; });
    // The seed is fixed, so a failing step can be reached again by running the test again.
    std::mt19937 random(20240611);
    auto pick = [&random](auto const& options) { return options[random() % options.size()]; };
    // Two profiles with two tabs each, and small pools of documents and URLs, make tabs meet on
    // the same verdicts often.
    const std::vector<std::string> keys{"p:c:one:t1", "p:c:one:t2", "p:c:two:t1", "p:c:two:t2"};
    const std::vector<std::string> docs{kDocA, kDocB};
    const std::vector<std::string> urls{"https://a.org/", "https://b.org/", "https://c.org/"};
    const std::vector<std::string> events{"navigate", "active", "inactive", "closed", "poll",
                                          "explain", "retry", "capture_failed", "defer"};
    // "OTHER" here and "T01" below are no valid words, so malformed answers are part of the mix.
    const std::vector<std::string> pages{"FOCUSED", "DISTRACTING", "UNCLEAR", "GATEWAY", "OTHER"};
    const std::vector<std::string> formats{"REGULAR", "SHORT_FORM"};
    const std::vector<std::string> accesses{"ORDINARY", "DENIED", "NEW_TASK", "T1", "T2", "T01"};
    // Keeps assessments after they have ended, so that stale answers are played back along with
    // current ones.
    std::vector<Assessment> seen;

    for (int step = 0; step < 20000; ++step) {
        const std::string key = pick(keys);
        const bool ask = random() % 3 != 0;
        // Of ten choices, 0 to 4 send an event, 5 to 7 end an assessment, 8 moves the clock and 9
        // may reset something.
        const int choice = static_cast<int>(random() % 10);
        if (choice < 5) {
            auto r = pageEvent(pick(events));
            // Fields are set or left out without regard to the event word, so incomplete requests
            // occur too.
            if (random() % 2) {
                r.documentFingerprint = pick(docs);
                r.url = pick(urls);
            }
            if (random() % 2) {
                r.active = random() % 2 == 0;
            }
            // Random IDs would hardly ever match, so the live ones are used half of the time; in
            // the other half the ID is absent.
            if (auto current = store.read(key, std::nullopt)) {
                if (current->overlay && random() % 2) {
                    r.overlayID = current->overlay->id;
                }
                if (current->assessmentID && random() % 2) {
                    r.assessmentID = current->assessmentID;
                }
            }
            r.explanation = random() % 4 ? std::optional<std::string>("why") : std::nullopt;
            std::optional<std::string> manual;
            if (random() % 8 == 0) {
                manual = pick(std::vector<std::string>{"none", "close", "redirect"});
            }
            store.event(key, r, ask, manual);
        } else if (choice < 8) {
            if (auto current = store.read(key, std::nullopt); current && current->assessmentID) {
                if (auto a = store.assessment(key, *current->assessmentID, current->fingerprint)) {
                    seen.push_back(*a);
                }
            }
            if (!seen.empty()) {
                const Assessment a = seen[random() % seen.size()];
                std::optional<BrowserClassification> c;
                // One answer in five is absent and stands for a failed check.
                if (random() % 5) {
                    c = result(pick(pages), pick(formats), random() % 4 == 0);
                    if (random() % 2) {
                        c->permission = BrowserPermissionResult{pick(accesses), "reason"};
                    }
                }
                // Cases 2 and 3 both fall to the default, so a plain completion is as frequent as
                // the other two together.
                switch (random() % 4) {
                case 0: store.reuseTerminal(a, ask); break;
                case 1: store.deferAssessment(a); break;
                default: store.completed(a, c, std::nullopt, ask); break;
                }
            }
        } else if (choice == 8) {
            // Steps of 0 to 29 seconds fall on both sides of the 5 and 20 second waits.
            now += static_cast<double>(random() % 30);
        } else {
            // Each reset comes about once in 200 steps: one choice in ten, then one case in
            // twenty. More often, and the pages would seldom get far enough to reach the rarer
            // states.
            switch (random() % 20) {
            case 0: store.invalidateAssessments(); break;
            case 1: store.connectionUnavailable(pick(std::vector<std::string>{"p:c:one", "p:c:two:"})); break;
            case 2: store.clear(); break;
            default: break;
            }
        }
        // All the keys are read after each step, since a verdict, a task or a reset on one tab can
        // change another.
        for (const auto& k : keys) {
            const auto snap = store.read(k, std::nullopt);
            if (!snap) {
                continue;
            }
            const std::pair<std::string, std::string> state{snap->status, snap->overlay ? snap->overlay->view : ""};
            ASSERT_TRUE(kStates.contains(state)) << "step " << step << ": " << state.first << " / " << state.second;
            if (snap->checkAfterMS) {
                ASSERT_GE(*snap->checkAfterMS, 0) << "step " << step;
            }
            // A set, because the same assessment may have been recorded several times; only
            // different IDs count against the limit of one.
            std::set<std::string> current;
            for (const auto& a : seen) {
                if (a.key == k && store.isCurrent(a)) {
                    current.insert(a.id);
                }
            }
            ASSERT_LE(current.size(), 1u) << "step " << step;
            if (!current.empty()) {
                // The check that may still be completed has to be the one the extension is told
                // about.
                ASSERT_EQ(snap->assessmentID, *current.begin()) << "step " << step;
            }
        }
        // At 201 entries the oldest 100 go and 101 stay: this bounds the loop above and still
        // leaves enough stale ones to play back.
        if (seen.size() > 200) {
            seen.erase(seen.begin(), seen.begin() + 100);
        }
    }
}

} // namespace
} // namespace quenlith::browser
