/*
 * Keeps, under one lock, what is known about each browser tab and decides when its document needs
 * a model check, which overlay it shows and which verdict counts. event updates the page, then
 * schedule applies a verdict stored for the URL or, when the page is due, starts an assessment;
 * the caller later hands that to completed, deferAssessment or reuseTerminal. An assessment
 * carries the epoch, page lifetime, fingerprint and id under which it began, and a result must
 * match these before it may decide the page. Verdicts are stored by URL, so one tab's result can
 * settle another tab.
 */
#include "browser/browser_permission_store.hpp"

#include <algorithm>

#include "platform/clock/clock.hpp"
#include "platform/crypto/random.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "platform/text/white_space.hpp"

namespace quenlith::browser {
namespace {

constexpr double kFailureRetrySeconds = 20;
constexpr double kFirstUnclearRetrySeconds = 5;
constexpr double kRepeatedRetrySeconds = 20;

// "T" followed by a decimal number without sign or leading zeros, 1 to `count`.
bool isTaskReference(std::string_view access, std::size_t count) {
    // At most 20 digits can follow the "T", the length of the largest 64-bit number.
    if (access.size() < 2 || access[0] != 'T' || access[1] == '0' || access.size() > 21) {
        return false;
    }
    std::uint64_t n = 0;
    for (char c : access.substr(1)) {
        if (c < '0' || c > '9') {
            return false;
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Leaving as soon as n passes count ends long numbers early. With count 3, "T3" is
        // accepted, while "T12" reaches 12 on its second digit and is refused.
        if (n > count) {
            return false;
        }
    }
    return n >= 1;
}

} // namespace

struct BrowserPermissionStore::Page {
    // Tells this page object from a later one under the same key: a tab closed and opened again
    // gets a new id, so results for the old page no longer match.
    std::string lifetimeID = platform::crypto::randomUUID();
    std::string url;
    std::string title;
    std::string fingerprint;
    bool active = false;
    std::string status = "waiting";
    std::optional<BrowserOverlayState> overlay;
    std::optional<std::string> action;
    // Survives navigation on purpose: it makes schedule cover the tab's next unjudged document
    // with a "checking" overlay until a regular page is approved.
    bool checkFirst = false;
    // Sequence of the last check that found regular content here; a short-form result from an
    // older check cannot set checkFirst again.
    std::uint64_t regularApprovalSequence = 0;
    std::optional<std::string> automaticVerdict;
    std::string pendingExplanation;
    // True while the user's explanation awaits judgement. It lets the page be checked although its
    // URL already has a terminal verdict.
    bool explicitRequest = false;
    bool unclearEpisode = false;
    // Clock time from which a check may start; empty means none is planned. It stays set while a
    // check runs and is cleared or replaced when the check completes or fails.
    std::optional<double> due;
    std::optional<Assessment> assessment;

    bool showsOverlay(std::string_view view) const { return overlay && overlay->view == view; }
};

BrowserPermissionStore::BrowserPermissionStore(Now now)
    : now_(now ? std::move(now) : Now([] { return platform::clock::systemClock()->awakeUptimeSeconds(); })),
      epoch_(platform::crypto::randomUUID()) {}

BrowserPermissionStore::~BrowserPermissionStore() = default;

void BrowserPermissionStore::clear() {
    platform::locks::LockGuard guard(lock_);
    // The new epoch makes every assessment handed out earlier fail to match, which is what allows
    // sequence_ and taskRevision_ to restart at 0 below.
    epoch_ = platform::crypto::randomUUID();
    pages_.clear();
    links_.clear();
    tasks_.clear();
    committedSequences_.clear();
    taskRevision_ = 0;
    sequence_ = 0;
}

void BrowserPermissionStore::invalidateAssessments() {
    platform::locks::LockGuard guard(lock_);
    epoch_ = platform::crypto::randomUUID();
    for (auto& [key, page] : pages_) {
        if (page->assessment) {
            // The page drops its assessment here as well, since a result of the old epoch will be
            // ignored and would otherwise leave the page checking forever.
            failCheck(*page);
            continue;
        }
        if (terminal(page->url)) {
            continue;
        }
        // A page with a due time already has its check planned, and an explicit request keeps its
        // own course. What remains are pages settled as neutral or blocked manually, which nothing
        // else would schedule again.
        if (!page->due && !page->explicitRequest &&
            (page->automaticVerdict == "NEUTRAL" || page->showsOverlay("manual"))) {
            page->overlay.reset();
            page->action.reset();
            const auto link = links_.find(page->url);
            // Terminal verdicts were skipped above, so this yields "NEUTRAL" or nothing. The
            // difference decides whether the next check runs in "automatic" or "initial" mode.
            page->automaticVerdict =
                link == links_.end() ? std::nullopt : std::optional<std::string>(link->second);
            page->status = page->automaticVerdict == "NEUTRAL" ? "neutral" : "waiting";
            page->due = now_();
        }
    }
}

void BrowserPermissionStore::connectionUnavailable(std::string_view profilePrefix) {
    std::string prefix(profilePrefix);
    // The separator keeps one profile from matching another that merely starts alike: "p1" becomes
    // "p1:", which does not match a key such as "p10:4".
    if (!prefix.ends_with(':')) {
        prefix += ':';
    }
    platform::locks::LockGuard guard(lock_);
    for (auto& [key, page] : pages_) {
        if (key.starts_with(prefix) && page->assessment) {
            failCheck(*page);
        }
    }
}

void BrowserPermissionStore::closeProfile(std::string_view prefix) {
    platform::locks::LockGuard guard(lock_);
    std::erase_if(pages_, [prefix](const auto& entry) { return entry.first.starts_with(prefix); });
}

std::map<std::string, std::string> BrowserPermissionStore::linkVerdicts() const {
    platform::locks::LockGuard guard(lock_);
    // links_ has a transparent comparator and so is a different map type; the entries are copied
    // one by one into the plain map, "NEUTRAL" ones included.
    return {links_.begin(), links_.end()};
}

std::vector<BrowserPermissionStore::ApprovedTask> BrowserPermissionStore::approvedTasks() const {
    platform::locks::LockGuard guard(lock_);
    return tasks_;
}

std::optional<std::string> BrowserPermissionStore::terminalVerdict(std::string_view url) const {
    platform::locks::LockGuard guard(lock_);
    return terminal(url);
}

// "NEUTRAL" counts as no verdict because it only records that a page could not be judged yet;
// callers must stay free to check it again.
std::optional<std::string> BrowserPermissionStore::terminal(std::string_view url) const {
    const auto link = links_.find(url);
    if (link == links_.end() || link->second == "NEUTRAL") {
        return std::nullopt;
    }
    return link->second;
}

BrowserTabSnapshot BrowserPermissionStore::snapshot(const Page& page) const {
    BrowserTabSnapshot s;
    s.title = page.title;
    s.url = page.url;
    s.fingerprint = page.fingerprint;
    s.status = page.status;
    s.overlay = page.overlay;
    if (page.assessment) {
        s.assessmentID = page.assessment->id;
    }
    s.action = page.action;
    s.checkFirst = page.checkFirst;
    // A wait is reported only when a check could really start after it. With due at 105 and now at
    // 103.5 it is 1500 ms; a due time already past gives 0, not a negative delay.
    if (page.active && !page.assessment && page.due) {
        s.checkAfterMS = std::max(*page.due - now_(), 0.0) * 1000.0;
    }
    return s;
}

void BrowserPermissionStore::block(Page& page, std::string_view view, std::string reason) const {
    // Each call replaces the overlay, so an explain or retry event that names the previous
    // overlay's id is no longer accepted. Callers that want to keep a shown overlay must test for
    // it first.
    page.overlay = BrowserOverlayState::withNewID(std::string(view), std::move(reason), page.pendingExplanation);
    if (view == "checking" || view == "reviewing") {
        page.status = "checking";
    } else if (view == "error") {
        page.status = "error";
    } else {
        page.status = "blocked";
    }
}

// Leaves due alone: completed sets a new time after a neutral result, while applyTerminal and
// applyManualAction have cleared it beforehand.
void BrowserPermissionStore::allow(Page& page, std::string_view verdict) const {
    page.overlay.reset();
    page.action.reset();
    page.automaticVerdict = std::string(verdict);
    page.status = verdict == "FOCUSED" ? "focused" : "neutral";
}

void BrowserPermissionStore::applyTerminal(Page& page, const std::string& verdict, bool askBeforeBlocking) const {
    page.assessment.reset();
    page.due.reset();
    page.action.reset();
    page.automaticVerdict = verdict;
    if (verdict == "FOCUSED") {
        allow(page, verdict);
        return;
    }
    if (askBeforeBlocking) {
        // An explain or denied overlay already on show stays, so that the user can still answer it
        // and a denial keeps its reason while further events arrive.
        if (!page.showsOverlay("explain") && !page.showsOverlay("denied")) {
            block(page, "explain", "");
        }
    } else if (!page.showsOverlay("manual")) {
        block(page, "manual", "");
    }
    page.status = "blocked";
    if (!askBeforeBlocking) {
        page.action = "redirect";
    }
}

void BrowserPermissionStore::deferCheck(Page& page) const {
    page.assessment.reset();
    // due is kept, so clearing active is what stops the schedule call that follows in event from
    // starting the same check again at once. The check resumes when an event reports the page
    // active.
    page.active = false;
    if (page.overlay) {
        return;
    }
    if (page.automaticVerdict == "FOCUSED") {
        page.status = "focused";
    } else if (page.automaticVerdict == "NEUTRAL") {
        page.status = "neutral";
    } else {
        page.status = "waiting";
    }
}

void BrowserPermissionStore::failCheck(Page& page) const {
    page.assessment.reset();
    page.due.reset();
    // When the user is facing an overlay or waiting for an answer, the failure is shown and
    // nothing is planned: the page waits for a retry. Otherwise the page stays visible and is
    // checked again by itself after 20 seconds.
    if (page.overlay || page.explicitRequest) {
        block(page, "error", "");
    } else {
        page.status = "error";
        page.due = now_() + kFailureRetrySeconds;
    }
}

void BrowserPermissionStore::applyManualAction(Page& page, const std::string& manualAction) const {
    page.assessment.reset();
    // With no due time a manual decision holds without further checks until navigation or
    // invalidateAssessments sets one again.
    page.due.reset();
    page.explicitRequest = false;
    if (manualAction == "none") {
        allow(page, "NEUTRAL");
        return;
    }
    // Both event and read pass through here repeatedly; a matching overlay is kept so that it is
    // not replaced on each call.
    if (!(page.showsOverlay("manual") && page.action == manualAction)) {
        block(page, "manual", "");
    }
    page.action = manualAction;
}

BrowserTabSnapshot BrowserPermissionStore::schedule(const std::string& key, Page& page, double t,
                                                    bool askBeforeBlocking) {
    // An explicit request skips the stored verdict because it is that very verdict the user is
    // contesting; applying it here would end the request before it was judged.
    if (!page.explicitRequest) {
        if (auto verdict = terminal(page.url)) {
            applyTerminal(page, *verdict, askBeforeBlocking);
            return snapshot(page);
        }
    }
    // A page without a fingerprint has not yet reported a document, so there is nothing to bind a
    // result to. The test for a running assessment limits a page to one check at a time.
    if (page.active && !page.assessment && page.due && *page.due <= t && !page.fingerprint.empty()) {
        ++sequence_;
        Assessment a;
        a.id = platform::crypto::randomUUID();
        a.key = key;
        a.lifetimeID = page.lifetimeID;
        a.epoch = epoch_;
        a.fingerprint = page.fingerprint;
        a.url = page.url;
        a.sequence = sequence_;
        if (page.explicitRequest) {
            a.mode = "explanation";
            a.explanation = page.pendingExplanation;
        } else {
            a.mode = page.automaticVerdict ? "automatic" : "initial";
            // Tasks are copied so that a reference such as "T2" is resolved against the list this
            // check was given, even if another task is approved meanwhile.
            a.approvedTasks = tasks_;
        }
        // Lets completed notice that the task list has grown since the check began.
        a.taskRevision = taskRevision_;
        page.assessment = std::move(a);
        if (page.explicitRequest) {
            block(page, "reviewing", "");
        } else if (!page.automaticVerdict && page.checkFirst) {
            // Only a document without any verdict is covered; a page already judged neutral stays
            // visible while it is checked again.
            block(page, "checking", "");
        } else {
            page.status = "checking";
        }
    }
    return snapshot(page);
}

std::optional<BrowserTabSnapshot> BrowserPermissionStore::event(const std::string& key, const BrowserRequest& request,
                                                                bool askBeforeBlocking,
                                                                const std::optional<std::string>& manualAction) {
    platform::locks::LockGuard guard(lock_);
    const double t = now_();
    const std::string_view word = request.event ? std::string_view(*request.event) : std::string_view();
    if (word == "closed") {
        pages_.erase(key);
        return std::nullopt;
    }
    auto& slot = pages_[key];
    if (!slot) {
        slot = std::make_unique<Page>();
    }
    Page& page = *slot;

    if (word == "navigate" && request.documentFingerprint && request.url) {
        // A repeated navigate event for the same document and URL changes nothing here, so
        // verdict, overlay and running check survive it. On a real change everything tied to the
        // old document goes, but checkFirst and regularApprovalSequence stay with the tab.
        if (*request.documentFingerprint != page.fingerprint || *request.url != page.url) {
            page.url = *request.url;
            page.fingerprint = *request.documentFingerprint;
            page.title = request.title.value_or("");
            page.overlay.reset();
            page.action.reset();
            page.automaticVerdict.reset();
            page.pendingExplanation.clear();
            page.explicitRequest = false;
            page.unclearEpisode = false;
            page.assessment.reset();
            page.status = "waiting";
            page.due = t;
        }
    } else if (request.documentFingerprint && *request.documentFingerprint != page.fingerprint) {
        // An event of another document.
        return snapshot(page);
    }

    if (request.active) {
        page.active = *request.active;
    }
    // The event word is applied after the active flag and wins if the two disagree.
    if (word == "inactive") {
        page.active = false;
    } else if (word == "active") {
        page.active = true;
    }

    // A manual action ends the event before scheduling, so no check starts for a page the user's
    // rule already decides.
    if (manualAction) {
        applyManualAction(page, *manualAction);
        return snapshot(page);
    }

    const bool inFlight = page.assessment && request.assessmentID == page.assessment->id;
    if (word == "explain") {
        // The overlay id must be the current one, so an explanation typed into an overlay that has
        // since been replaced is not applied. Blank text is refused because it gives the model
        // nothing to judge.
        const bool accepted = page.overlay && request.overlayID == page.overlay->id &&
                              (page.overlay->view == "explain" || page.overlay->view == "denied" ||
                               page.overlay->view == "error") &&
                              askBeforeBlocking && request.explanation && !platform::text::isBlank(*request.explanation);
        if (!accepted) {
            return snapshot(page);
        }
        page.pendingExplanation = *request.explanation;
        page.explicitRequest = true;
        // A running check is dropped, not awaited: its late result will not match the assessment
        // that schedule creates next.
        page.assessment.reset();
        page.due = t;
        block(page, "reviewing", "");
    } else if (word == "retry") {
        if (!(page.showsOverlay("error") && request.overlayID == page.overlay->id)) {
            return snapshot(page);
        }
        page.assessment.reset();
        page.due = t;
        // A failed explanation check is retried as one, since explicitRequest and
        // pendingExplanation are still set.
        block(page, page.explicitRequest ? "reviewing" : "checking", "");
    } else if (word == "capture_failed") {
        if (!inFlight) {
            return snapshot(page);
        }
        failCheck(page);
    } else if (word == "defer") {
        if (!inFlight) {
            return snapshot(page);
        }
        deferCheck(page);
    }
    return schedule(key, page, t, askBeforeBlocking);
}

std::optional<BrowserTabSnapshot> BrowserPermissionStore::read(const std::string& key,
                                                               const std::optional<std::string>& manualAction) {
    platform::locks::LockGuard guard(lock_);
    const auto it = pages_.find(key);
    if (it == pages_.end()) {
        return std::nullopt;
    }
    if (manualAction) {
        applyManualAction(*it->second, *manualAction);
    }
    return snapshot(*it->second);
}

std::optional<BrowserPermissionStore::Assessment> BrowserPermissionStore::assessment(const std::string& key,
                                                                                     std::string_view id,
                                                                                     std::string_view fingerprint) const {
    platform::locks::LockGuard guard(lock_);
    const auto it = pages_.find(key);
    if (it == pages_.end()) {
        return std::nullopt;
    }
    const Page& page = *it->second;
    if (!page.active || page.fingerprint != fingerprint || !page.assessment || page.assessment->id != id) {
        return std::nullopt;
    }
    return page.assessment;
}

// Returns the page only if it is still the same object, showing the same document and waiting for
// exactly this assessment. The epoch is compared first, so nothing from before clear or
// invalidateAssessments gets through.
BrowserPermissionStore::Page* BrowserPermissionStore::matchingPage(const Assessment& a) const {
    if (a.epoch != epoch_) {
        return nullptr;
    }
    const auto it = pages_.find(a.key);
    if (it == pages_.end()) {
        return nullptr;
    }
    Page& page = *it->second;
    if (page.lifetimeID != a.lifetimeID || page.fingerprint != a.fingerprint || !page.assessment ||
        page.assessment->id != a.id) {
        return nullptr;
    }
    return &page;
}

bool BrowserPermissionStore::isCurrent(const Assessment& a, bool includingCommitOrder) const {
    platform::locks::LockGuard guard(lock_);
    if (matchingPage(a) == nullptr) {
        return false;
    }
    if (includingCommitOrder) {
        const auto committed = committedSequences_.find(a.url);
        // If check 5 has committed a verdict for this URL, check 3 is out of date; the latest
        // committed check itself still passes.
        if (committed != committedSequences_.end() && a.sequence < committed->second) {
            return false;
        }
    }
    return true;
}

std::optional<BrowserTabSnapshot> BrowserPermissionStore::reuseTerminal(const Assessment& a, bool askBeforeBlocking) {
    platform::locks::LockGuard guard(lock_);
    Page* page = matchingPage(a);
    if (page == nullptr || page->explicitRequest) {
        return std::nullopt;
    }
    const auto verdict = terminal(page->url);
    if (!verdict) {
        return std::nullopt;
    }
    applyTerminal(*page, *verdict, askBeforeBlocking);
    return snapshot(*page);
}

std::optional<BrowserTabSnapshot> BrowserPermissionStore::deferAssessment(const Assessment& a) {
    platform::locks::LockGuard guard(lock_);
    Page* page = matchingPage(a);
    if (page == nullptr) {
        return std::nullopt;
    }
    deferCheck(*page);
    return snapshot(*page);
}

std::optional<BrowserTabSnapshot> BrowserPermissionStore::completed(const Assessment& a,
                                                                    const std::optional<BrowserClassification>& c,
                                                                    const std::optional<std::string>& manualAction,
                                                                    bool askBeforeBlocking) {
    platform::locks::LockGuard guard(lock_);
    if (a.epoch != epoch_) {
        return std::nullopt;
    }
    const auto it = pages_.find(a.key);
    // Only epoch and page identity are tested here, not the document, because a late result about
    // an earlier document may still turn on the short-form watch below.
    if (it == pages_.end() || it->second->lifetimeID != a.lifetimeID) {
        return std::nullopt;
    }
    Page& page = *it->second;
    const double t = now_();

    // Short-form watch: once a tab showed short clips, its next documents stay hidden until judged.
    if (c && !manualAction && c->contentFormat == "SHORT_FORM" && page.regularApprovalSequence < a.sequence) {
        page.checkFirst = true;
        // The tab has already moved on to another document, which is covered at once if nothing
        // has been decided or shown for it.
        if (page.fingerprint != a.fingerprint && !page.automaticVerdict && !page.overlay) {
            block(page, "checking", "");
        }
    }
    if (page.fingerprint != a.fingerprint || !page.assessment || page.assessment->id != a.id) {
        return snapshot(page);
    }
    page.assessment.reset();
    page.due.reset();

    if (manualAction) {
        page.explicitRequest = false;
        if (*manualAction == "none") {
            allow(page, "NEUTRAL");
        } else {
            block(page, "manual", "");
            page.action = *manualAction;
        }
        return snapshot(page);
    }

    // This comes before the test for a failed model, so a verdict reached through another tab is
    // used even when this check brought no result.
    if (auto verdict = terminal(page.url)) {
        const auto committed = committedSequences_.find(page.url);
        const bool newerCommitted = committed != committedSequences_.end() && committed->second > a.sequence;
        // An explicit request normally overrides the stored verdict, but not one committed by a
        // later check: if check 7 has settled the URL, an explanation from check 6 gives way to
        // it.
        if (!page.explicitRequest || newerCommitted) {
            page.explicitRequest = false;
            applyTerminal(page, *verdict, askBeforeBlocking);
            return snapshot(page);
        }
    }

    if (!c) {
        failCheck(page);
        return snapshot(page);
    }

    if (c->page == "UNCLEAR" || c->page == "GATEWAY") {
        // try_emplace leaves an existing verdict untouched, so an unclear answer cannot erase a
        // terminal one.
        links_.try_emplace(page.url, "NEUTRAL");
        allow(page, "NEUTRAL");
        double delay = kRepeatedRetrySeconds;
        if (c->page == "UNCLEAR") {
            // The first unclear answer is retried after 5 seconds, further ones after 20. For
            // answers at 100 and 106 the due times are 105 and 126. A gateway page ends the
            // streak, so the next unclear answer waits 5 again.
            delay = page.unclearEpisode ? kRepeatedRetrySeconds : kFirstUnclearRetrySeconds;
            page.unclearEpisode = true;
        } else {
            page.unclearEpisode = false;
            if (c->contentFormat == "REGULAR") {
                page.regularApprovalSequence = a.sequence;
                page.checkFirst = false;
            }
        }
        page.due = t + delay;
        return snapshot(page);
    }

    const bool explanationMode = a.mode == "explanation";
    // A feed counts as focused only when its content is short-form.
    const bool focused = c->page == "FOCUSED" && (!c->isFeed || c->contentFormat == "SHORT_FORM");
    bool newTask = false;
    bool allowed = focused;
    bool acceptable = false;
    // The access word must fit the mode: a new task needs an explanation, a task reference needs a
    // check that was given tasks, and "ORDINARY" needs a focused page. Contradictory answers, such
    // as "ORDINARY" on an unfocused page, are treated as a failed check and not as a verdict.
    if (c->permission) {
        const std::string& access = c->permission->access;
        newTask = access == "NEW_TASK" && explanationMode && !a.explanation.empty();
        const bool taskReference = !explanationMode && isTaskReference(access, a.approvedTasks.size());
        allowed = (focused && access == "ORDINARY") || newTask || taskReference;
        acceptable = (access == "ORDINARY" && focused) || access == "DENIED" || (access == "NEW_TASK" && newTask) ||
                     taskReference;
    } else {
        // Without an access decision the answer fits only a check that asked for none.
        acceptable = !explanationMode && a.approvedTasks.empty();
    }
    if (!acceptable) {
        failCheck(page);
        return snapshot(page);
    }
    const std::string verdict = allowed ? "FOCUSED" : "DISTRACTING";

    // Only refusals are judged again, since a longer task list could turn them into approvals. If
    // the check began at revision 0 and is now refused at revision 1, it commits nothing and the
    // page is due immediately.
    if (!allowed && !explanationMode && a.taskRevision != taskRevision_) {
        // A task was approved after this check started: judge again against the new list.
        page.due = t;
        page.status = "checking";
        return snapshot(page);
    }
    if (newTask) {
        tasks_.push_back(ApprovedTask{platform::crypto::randomUUID(), a.explanation});
        ++taskRevision_;
    }
    // Verdict and sequence are written together, so any URL with a commit order also has a
    // terminal verdict.
    links_[page.url] = verdict;
    committedSequences_[page.url] = a.sequence;
    page.explicitRequest = false;
    page.unclearEpisode = false;
    applyTerminal(page, verdict, askBeforeBlocking);
    if (!allowed && explanationMode && askBeforeBlocking) {
        // Must follow applyTerminal, which shows an empty explain overlay at this point; this
        // replaces it with the denial and the model's reason.
        block(page, "denied", c->permission ? c->permission->userFacingReason : std::string());
    }
    if (allowed && c->contentFormat == "REGULAR") {
        page.regularApprovalSequence = a.sequence;
        page.checkFirst = false;
    }
    return snapshot(page);
}

} // namespace quenlith::browser
