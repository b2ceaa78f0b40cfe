// The coordinator's status, protection, readiness, health and debug snapshots.
#include <algorithm>
#include <tuple>

#include "browser/browser_catalog.hpp"
#include "browser/browser_coordinator.hpp"
#include "browser/browser_protocol.hpp"
#include "platform/proc/start_identity.hpp"
#include "policy_shared/domain/policy_contract.hpp"

namespace quenlith::browser {

namespace {

// In milliseconds. protectionStatus divides by 1000.0 to report it in seconds.
constexpr std::uint64_t kAllowanceMS = policy::PolicyContract::maximumBrowserAllowanceMS;

} // namespace

// Runs with lock_ already held, so callers take the lock and pass in the time. Rows follow the
// catalog's order, and a browser gets one only while at least one of its recorded processes is
// still live.
JSONValue BrowserCoordinator::statusAt(double now) const {
    lock_.expectHeld();
    JSONValue rows = JSONValue::array();
    for (const auto& row : BrowserCatalog::browsers()) {
        const auto it = processes_.find(row.identity);
        if (it == processes_.end()) {
            continue;
        }
        // A recorded process may have exited since it was stored, so liveness is tested again
        // here. With three entries of which one has exited, the row reports 2.
        const auto live = std::count_if(it->second.begin(), it->second.end(), deps_.processIsLive);
        if (live == 0) {
            continue;
        }
        JSONValue profiles = JSONValue::array();
        // Control connections are left out. A running browser without a data connection still gets
        // its row, with an empty profiles array.
        for (const auto& [id, c] : connections_) {
            if (c.browser != row.identity || c.role != "data") {
                continue;
            }
            // This "ready" belongs to one profile and needs both working capabilities and an
            // accepted version. The "state" in the row below comes from readiness() and speaks for
            // the whole browser.
            profiles.push_back(JSONValue{
                {"profile", c.profile},
                {"extension_version", c.extensionVersion},
                {"ready", c.capabilities.ready() && BrowserExtensionCompatibility::accepts(c.extensionVersion, c.protocolVersion)},
                {"private_access", c.capabilities.privateAccess},
                {"site_access", c.capabilities.siteAccess},
            });
        }
        rows.push_back(JSONValue{{"browser", std::string(rawValue(row.identity))},
                                 {"name", row.displayName},
                                 {"state", readiness(row.identity, now)},
                                 {"processes", static_cast<std::int64_t>(live)},
                                 {"profiles", profiles}});
    }
    return rows;
}

// Folds all connections of one browser into flags first, so an issue appears at most once however
// many profiles share it, and in a fixed order. A browser without connections yields an empty
// array. Needs lock_ held.
JSONValue BrowserCoordinator::permissionIssues(BrowserIdentity browser) const {
    lock_.expectHeld();
    bool outdated = false;
    bool privateAccess = false;
    bool siteAccess = false;
    for (const auto& [id, c] : connections_) {
        if (c.browser != browser) {
            continue;
        }
        // The version counts for connections of either role, while the access checks below look at
        // data connections alone.
        outdated = outdated || !BrowserExtensionCompatibility::accepts(c.extensionVersion, c.protocolVersion);
        if (c.role == "data") {
            // Any word other than "granted" raises the issue, including an empty or unknown one.
            privateAccess = privateAccess || c.capabilities.privateAccess != "granted";
            siteAccess = siteAccess || c.capabilities.siteAccess != "granted";
        }
    }
    JSONValue issues = JSONValue::array();
    if (outdated) {
        issues.push_back("extension_outdated");
    }
    if (privateAccess) {
        issues.push_back("private_access");
    }
    if (siteAccess) {
        issues.push_back("site_access");
    }
    return issues;
}

// Needs lock_ held. The two times come from different clocks: now feeds readiness(), while
// graceNow is in nanoseconds and is compared with guardianGraceObservedAt_.
JSONValue BrowserCoordinator::protectionStatus(double now, std::uint64_t graceNow) const {
    lock_.expectHeld();
    // The stored figure dates from the last observation. While the grace is draining, the time
    // since then is subtracted: 30 s left at 5,000,000,000 ns reads as 27.5 s at 7,500,000,000 ns.
    double grace = guardianGraceDisplayRemainingSeconds_;
    if (guardianGraceDraining_) {
        // Callers sample graceNow before taking the lock, so the stored observation can be newer.
        // Without the comparison the unsigned subtraction would wrap to a huge elapsed time and
        // the countdown would drop to zero.
        grace -= graceNow > guardianGraceObservedAt_ ? static_cast<double>(graceNow - guardianGraceObservedAt_) / 1e9 : 0.0;
    }
    JSONValue incidents = JSONValue::array();
    // Outside the active phase the list stays empty; a session that is starting shows only through
    // the "starting" flag.
    if (phase_ == SessionPhase::active) {
        for (const auto& row : BrowserCatalog::browsers()) {
            if (!hasLiveProcess(row.identity)) {
                continue;
            }
            const auto word = readiness(row.identity, now);
            // A browser that is still connecting is not an incident yet.
            if (word == "ready" || word == "connecting") {
                continue;
            }
            // The grace figures belong to the coordinator, so simultaneous incidents carry the
            // same numbers. The min keeps the unsigned subtraction from wrapping when more remains
            // than the allowance: an allowance of 60000 with 45000 left gives 15.0 used, and with
            // 70000 left gives 0. used_seconds is not advanced between observations as
            // seconds_remaining is, so the two need not add up to the total.
            incidents.push_back(JSONValue{
                {"browser", std::string(rawValue(row.identity))},
                {"name", row.displayName},
                {"state", word},
                {"issues", permissionIssues(row.identity)},
                {"seconds_remaining", std::max(grace, 0.0)},
                {"total_seconds", static_cast<double>(kAllowanceMS) / 1000.0},
                {"used_seconds",
                 static_cast<double>(kAllowanceMS - std::min(guardianGraceRemainingMS_, kAllowanceMS)) / 1000.0},
                {"draining", guardianGraceDraining_},
            });
        }
    }
    return JSONValue{{"incidents", incidents},
                     {"transport_healthy", transportHealthy_},
                     {"starting", phase_ == SessionPhase::starting},
                     {"authority", "guardian"}};
}

JSONValue BrowserCoordinator::status() {
    const double now = uptime();
    platform::locks::LockGuard guard(lock_);
    return statusAt(now);
}

// Both halves are built under one hold of the lock, so they describe the same connections and
// phase. Two separate calls could straddle a change.
neighbours::BrowserReadinessSnapshot BrowserCoordinator::readinessSnapshot() {
    const double now = uptime();
    const auto graceNow = continuousNow();
    platform::locks::LockGuard guard(lock_);
    return {statusAt(now), protectionStatus(now, graceNow)};
}

// Starts from the running applications, not from processes_, and pairs each catalog browser found
// there with that browser's data connections. Two processes of one browser with two data
// connections give four records, because a connection is matched by browser and not by pid.
std::vector<neighbours::BrowserHealthEvidence> BrowserCoordinator::browserHealthSnapshot() {
    auto workspace = deps_.workspace ? deps_.workspace : platform::workspace::sharedWorkspace();
    const auto applications = workspace->runningApplications();
    const double now = uptime();
    std::vector<neighbours::BrowserHealthEvidence> out;
    platform::locks::LockGuard guard(lock_);
    for (const auto& app : applications) {
        if (app.terminated || !app.bundleIdentifier) {
            continue;
        }
        const auto row = BrowserCatalog::byBundleID().find(*app.bundleIdentifier);
        // Besides unknown bundle identifiers, this drops pid 1 and non-positive pids, which do not
        // name an ordinary application process.
        if (row == BrowserCatalog::byBundleID().end() || app.pid <= 1) {
            continue;
        }
        // The system can reuse a pid, so the start identity goes with it to tell one process from
        // a later one. An application whose identity cannot be read is skipped.
        const auto start = platform::proc::startIdentity(app.pid);
        if (!start) {
            continue;
        }
        const auto browser = row->second.identity;
        // Computed per browser, so its profiles all carry the same flag here.
        const bool ready = readiness(browser, now) == "ready";
        bool any = false;
        for (const auto& [id, c] : connections_) {
            if (c.browser == browser && c.role == "data") {
                any = true;
                out.push_back({std::string(rawValue(browser)), app.pid, static_cast<std::uint64_t>(*start), c.profile, ready});
            }
        }
        // Keeps a running browser without a data connection visible as evidence, always as not
        // ready.
        if (!any) {
            out.push_back({std::string(rawValue(browser)), app.pid, static_cast<std::uint64_t>(*start), "missing", false});
        }
    }
    return out;
}

JSONValue BrowserCoordinator::decisions() { return pipeline_->snapshot(); }

// The inner block limits the lock to the coordinator's own state; it is released before the
// pipeline is asked for its part.
JSONValue BrowserCoordinator::debugSnapshot() {
    JSONValue out = JSONValue::object();
    {
        platform::locks::LockGuard guard(lock_);
        out["session_phase"] = phase_ == SessionPhase::idle       ? "idle"
                               : phase_ == SessionPhase::starting ? "starting"
                                                                  : "active";
        out["transport_healthy"] = transportHealthy_;
        // These pointers refer to entries of connections_ and hold only while the lock keeps the
        // container unchanged, so nothing derived from them as a pointer may leave this block.
        std::vector<const ProfileConnection*> sorted;
        for (const auto& [id, c] : connections_) {
            sorted.push_back(&c);
        }
        // Gives the output a stable order whatever order connections_ has. The id comes last to
        // settle ties between connections with equal browser, role and profile.
        std::sort(sorted.begin(), sorted.end(), [](const ProfileConnection* a, const ProfileConnection* b) {
            return std::make_tuple(rawValue(a->browser), std::string_view(a->role), std::string_view(a->profile),
                                   std::string_view(a->id)) < std::make_tuple(rawValue(b->browser), std::string_view(b->role),
                                                                              std::string_view(b->profile),
                                                                              std::string_view(b->id));
        });
        const auto compatible = [](const ProfileConnection& c) {
            return BrowserExtensionCompatibility::accepts(c.extensionVersion, c.protocolVersion);
        };
        // The version is tested first, so an outdated extension is reported as such even when its
        // capabilities are ready.
        const auto stateOf = [&](const ProfileConnection& c) {
            return !compatible(c) ? "extension_outdated" : c.capabilities.ready() ? "ready" : "capabilities_unready";
        };
        JSONValue connections = JSONValue::array();
        for (const auto* c : sorted) {
            connections.push_back(JSONValue{
                {"connection_id", c->id},
                {"browser", std::string(rawValue(c->browser))},
                {"family", std::string(rawValue(c->family))},
                {"profile", c->profile},
                {"role", c->role},
                {"extension_version", c->extensionVersion},
                {"version_compatible", compatible(*c)},
                {"capabilities_ready", c->capabilities.ready()},
                {"state", stateOf(*c)},
                {"capabilities", JSONValue{{"native_messaging", c->capabilities.nativeMessaging},
                                           {"tab_events", c->capabilities.tabEvents},
                                           {"content_script", c->capabilities.contentScript},
                                           {"private_access", c->capabilities.privateAccess},
                                           {"site_access", c->capabilities.siteAccess}}},
            });
        }
        out["connections"] = connections;

        // Groups by (browser, family, profile), sorted by browser then profile.
        std::map<std::tuple<std::string, std::string, std::string>, std::vector<const ProfileConnection*>> groups;
        // The key is stored as browser, profile, family, which is why the family is read back
        // below with index 2 and the profile with index 1.
        for (const auto* c : sorted) {
            groups[{std::string(rawValue(c->browser)), c->profile, std::string(rawValue(c->family))}].push_back(c);
        }
        JSONValue profiles = JSONValue::array();
        for (const auto& [k, members] : groups) {
            const ProfileConnection* data = nullptr;
            const ProfileConnection* control = nullptr;
            // Members keep the sorted order, so when a role occurs twice the connection with the
            // lowest id is taken.
            for (const auto* c : members) {
                if (c->role == "data" && !data) {
                    data = c;
                }
                if (c->role == "control" && !control) {
                    control = c;
                }
            }
            // A group exists only because a connection was pushed into it, so front() is valid
            // even if neither role is present.
            const auto* representative = data ? data : control ? control : members.front();
            const auto lane = [&](const ProfileConnection* c) {
                return c ? JSONValue{{"state", stateOf(*c)}, {"connection_id", c->id}} : JSONValue{{"state", "disconnected"}};
            };
            JSONValue ids = JSONValue::array();
            std::vector<std::string> idList;
            for (const auto* c : members) {
                idList.push_back(c->id);
            }
            // Members are ordered by role before id, so the ids need their own sort: control "b2"
            // and data "a1" arrive as b2, a1 and leave as a1, b2.
            std::sort(idList.begin(), idList.end());
            for (const auto& id : idList) {
                ids.push_back(id);
            }
            // The profile's state follows the data lane alone. With only a control connection it
            // reads "disconnected", although the version fields come from that control connection.
            profiles.push_back(JSONValue{
                {"browser", std::get<0>(k)},
                {"family", std::get<2>(k)},
                {"profile", std::get<1>(k)},
                {"extension_version", representative->extensionVersion},
                {"version_compatible", compatible(*representative)},
                {"state", data ? stateOf(*data) : "disconnected"},
                {"lanes", JSONValue{{"data", lane(data)}, {"control", lane(control)}}},
                {"connection_ids", ids},
            });
        }
        out["profiles"] = profiles;
    }
    out["classifier"] = pipeline_->debugSnapshot();
    return out;
}

} // namespace quenlith::browser
