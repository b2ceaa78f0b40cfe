#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/value.hpp"
#include "neighbours/browser_rule.hpp"

namespace quenlith::neighbours {

// What the browser protection knows of one running browser process: its catalogue identifier, the
// process (pid and start identity), the browser profile, and whether that profile's extension is
// connected and ready.
struct BrowserHealthEvidence {
    std::string browserIdentifier;
    pid_t pid = 0;
    std::uint64_t startIdentity = 0;
    std::string profileIdentifier;
    bool ready = false;
    friend bool operator==(const BrowserHealthEvidence&, const BrowserHealthEvidence&) = default;
};

// Per-browser readiness (a JSON array of objects) and the protection summary (a JSON object).
struct BrowserReadinessSnapshot {
    platform::json::Value browsers = platform::json::Value::array();
    platform::json::Value protection = platform::json::Value::object();
    friend bool operator==(const BrowserReadinessSnapshot&, const BrowserReadinessSnapshot&) = default;
};

// The outcome of a session preflight: every running browser ready, or why not.
struct BrowserPreflightResult {
    bool ready = false;
    bool internalError = false;
    std::string message;
    friend bool operator==(const BrowserPreflightResult&, const BrowserPreflightResult&) = default;
};

// The process's browser coordinator, as the daemon client and the session manager see it. The browser
// protection implements it; the program entries hand the real one to the clients that need it. None
// of its members may call back into the session manager.
class BrowserCoordinatorInterface {
public:
    virtual ~BrowserCoordinatorInterface() = default;

    // The configured site policy, read under the coordinator's lock.
    virtual BrowserSessionSitePolicy sessionSitePolicy() = 0;
    // Ends browser protection for the session (phase idle, caches and pipeline cleared, extensions told).
    virtual void sessionDidEnd() = 0;
    // Takes the daemon's site policy for this session and revision; true only when it was taken.
    virtual bool adoptGuardianPolicy(const std::string& sessionID, std::int64_t revision, const std::string& digest,
                                     const std::vector<BrowserRule>& rules, const std::string& siteMode,
                                     std::uint64_t graceRemainingMS, bool leaseHealthy) = 0;
    virtual BrowserReadinessSnapshot readinessSnapshot() = 0;
    // {"mode", "blocklist", "allowlist"} of the configured site policy.
    virtual platform::json::Value sitePolicy() = 0;
    // The recent applied page decisions, newest last.
    virtual platform::json::Value decisions() = 0;
    // Installs the callback run whenever a browser's readiness changes (none removes it).
    virtual void setOnReadinessChange(std::function<void()> handler) = 0;
    // The coordinator's diagnostic view (a JSON object).
    virtual platform::json::Value debugSnapshot() = 0;
    // Whether browser protection approved the session preflight (every running browser ready).
    virtual bool sessionPreflightApproved() = 0;
    // The configured site rules in stored order.
    virtual std::vector<BrowserRule> rules() = 0;
    // Replaces the configured site rules.
    virtual void replaceRules(const std::vector<BrowserRule>& rules) = 0;
    // Replaces the configured site policy ("allowlist" or "blocklist" and the two host lists).
    virtual void replaceSitePolicy(const std::string& mode, const std::vector<std::string>& blocklist,
                                   const std::vector<std::string>& allowlist) = 0;
    // Opens the repair for one browser, given the state the agent reported for it; true when opened.
    virtual bool fix(const std::string& browser, const std::optional<std::string>& state) = 0;
    // Stops the browser socket server and browser discovery and cancels pending connection-window
    // tasks, before saved data is erased; never fails.
    virtual void stop() = 0;

    // Starts the browser socket server and browser discovery (the runtime agent hosts them); the
    // error's text when the server cannot start.
    virtual std::expected<void, std::string> start() = 0;
    // One row per connected browser profile (a JSON array).
    virtual platform::json::Value status() = 0;
    // Waits within the browsers' connection window for every running browser to be ready.
    virtual BrowserPreflightResult beginSessionPreflight() = 0;

    // Under the coordinator's lock: the digest of the adopted daemon policy while it is active for
    // exactly this session (its epoch, as lowercase UUID text) and revision; no value otherwise.
    virtual std::optional<std::string> currentPolicyDigest(const std::string& sessionID, std::int64_t revision) = 0;

    // One evidence value per running browser process.
    virtual std::vector<BrowserHealthEvidence> browserHealthSnapshot() = 0;
};

} // namespace quenlith::neighbours
