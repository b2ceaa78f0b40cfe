#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/browser_request.hpp"
#include "browser/browser_response.hpp"
#include "platform/locks/checked_mutex.hpp"

namespace quenlith::browser {

// The permission state of every browser tab of the running session: its document, whether it is
// active, whether and how it has been judged, the overlay the extension must show and when it is due
// for its next check; plus the verdicts per URL, the tasks the user justified and the commit order of
// model results. Pure state: no thread, timer or I/O, and nothing outside the store is called while its
// lock is held. Pull-driven: a page due for a check is assessed only when its next event arrives.
class BrowserPermissionStore {
public:
    // Monotonic seconds.
    using Now = std::function<double()>;

    struct ApprovedTask {
        std::string id; // lowercase UUID, new for each approval
        std::string explanation;
        friend bool operator==(const ApprovedTask&, const ApprovedTask&) = default;
    };

    // One model check of one document.
    struct Assessment {
        std::string id;         // lowercase UUID
        std::string key;        // the page key
        std::string lifetimeID; // the page object's identity
        std::string epoch;      // the store's generation when it started
        std::string fingerprint;
        std::string url;
        std::uint64_t sequence = 0;
        std::string mode;        // "initial", "automatic" or "explanation"
        std::string explanation; // the pending explanation in "explanation" mode, else empty
        std::uint64_t taskRevision = 0;
        std::vector<ApprovedTask> approvedTasks; // empty in "explanation" mode
        friend bool operator==(const Assessment&, const Assessment&) = default;
    };

    // `now` defaults to the awake uptime of the system clock.
    explicit BrowserPermissionStore(Now now = {});
    ~BrowserPermissionStore();
    BrowserPermissionStore(const BrowserPermissionStore&) = delete;
    BrowserPermissionStore& operator=(const BrowserPermissionStore&) = delete;

    // A new generation with nothing in it.
    void clear();
    // A changed site policy: checks in flight fail, neutral and manually blocked pages without a
    // terminal verdict are due again.
    void invalidateAssessments();
    // The checks in flight of one profile connection fail (a missing trailing ":" is added).
    void connectionUnavailable(std::string_view profilePrefix);
    // Removes every page whose key begins with `prefix`.
    void closeProfile(std::string_view prefix);

    std::map<std::string, std::string> linkVerdicts() const;
    std::vector<ApprovedTask> approvedTasks() const;
    // The URL's committed verdict unless it is "NEUTRAL".
    std::optional<std::string> terminalVerdict(std::string_view url) const;

    // Applies one "page_event". None only for "closed".
    std::optional<BrowserTabSnapshot> event(const std::string& key, const BrowserRequest& request,
                                            bool askBeforeBlocking, const std::optional<std::string>& manualAction);
    // The page's state after applying the manual action, if one is given; none when there is no page.
    std::optional<BrowserTabSnapshot> read(const std::string& key, const std::optional<std::string>& manualAction);
    // The assessment in flight of an active page with that fingerprint and id.
    std::optional<Assessment> assessment(const std::string& key, std::string_view id, std::string_view fingerprint) const;
    bool isCurrent(const Assessment& assessment, bool includingCommitOrder = false) const;
    // Applies an existing terminal verdict in place of a model result.
    std::optional<BrowserTabSnapshot> reuseTerminal(const Assessment& assessment, bool askBeforeBlocking);
    // Withdraws an assessment whose model work was superseded.
    std::optional<BrowserTabSnapshot> deferAssessment(const Assessment& assessment);
    // Applies a model result (none: the model failed or its work was abandoned).
    std::optional<BrowserTabSnapshot> completed(const Assessment& assessment,
                                                const std::optional<BrowserClassification>& classification,
                                                const std::optional<std::string>& manualAction, bool askBeforeBlocking);

private:
    struct Page;

    mutable platform::locks::CheckedMutex lock_;
    Now now_;
    std::string epoch_;
    std::map<std::string, std::unique_ptr<Page>, std::less<>> pages_;
    std::map<std::string, std::string, std::less<>> links_;
    std::vector<ApprovedTask> tasks_;
    std::uint64_t taskRevision_ = 0;
    std::uint64_t sequence_ = 0;
    std::map<std::string, std::uint64_t, std::less<>> committedSequences_;

    // All below run with the lock held.
    BrowserTabSnapshot snapshot(const Page& page) const;
    void block(Page& page, std::string_view view, std::string reason) const;
    void allow(Page& page, std::string_view verdict) const;
    void applyTerminal(Page& page, const std::string& verdict, bool askBeforeBlocking) const;
    void deferCheck(Page& page) const;
    void failCheck(Page& page) const;
    void applyManualAction(Page& page, const std::string& manualAction) const;
    std::optional<std::string> terminal(std::string_view url) const;
    Page* matchingPage(const Assessment& assessment) const;
    // The scheduling step of an event: a terminal verdict, or a new assessment when the page is due.
    BrowserTabSnapshot schedule(const std::string& key, Page& page, double t, bool askBeforeBlocking);
};

} // namespace quenlith::browser
