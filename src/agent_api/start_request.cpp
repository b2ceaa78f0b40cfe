#include "agent_api/start_request.hpp"

#include <cmath>
#include <optional>

#include "agent_api/request_body.hpp"
#include "neighbours/llama_engine_interface.hpp"
#include "platform/text/white_space.hpp"
#include "policy_shared/domain/policy_contract.hpp"

namespace quenlith::app {

using platform::json::Value;

namespace {

constexpr auto kMinimumMinutes = static_cast<std::int64_t>(policy::PolicyContract::minimumDurationMS / 60000);
constexpr auto kMaximumMinutes = static_cast<std::int64_t>(policy::PolicyContract::maximumDurationMS / 60000);
constexpr auto kMaximumGoalBytes = static_cast<std::size_t>(policy::PolicyContract::maximumGoalBytes);
constexpr auto kMaximumApplications = static_cast<std::size_t>(policy::PolicyContract::maximumApplicationIdentities);
constexpr auto kMaximumSiteRules = static_cast<std::size_t>(policy::PolicyContract::maximumSiteRules);

std::unexpected<StartRefusal> refused(const char* error) { return std::unexpected(StartRefusal{error}); }

// The whole number of minutes a JSON value says, when it says one within a session's range.
std::optional<std::int64_t> wholeMinutes(const Value& value) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        return n >= static_cast<std::uint64_t>(kMinimumMinutes) && n <= static_cast<std::uint64_t>(kMaximumMinutes)
                   ? std::optional(static_cast<std::int64_t>(n))
                   : std::nullopt;
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        return n >= kMinimumMinutes && n <= kMaximumMinutes ? std::optional(n) : std::nullopt;
    }
    if (value.is_number_float()) {
        // Compared as a double first: a number beyond any integer cannot be converted.
        const double d = value.get<double>();
        if (!std::isfinite(d) || d != std::trunc(d) || d < static_cast<double>(kMinimumMinutes) ||
            d > static_cast<double>(kMaximumMinutes)) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// An app list as given: absent is empty; anything but an array of text is no list of names.
std::optional<std::vector<std::string>> appList(const Value& body, std::string_view key) {
    const auto it = body.find(key);
    if (it == body.end()) {
        return std::vector<std::string>();
    }
    if (!it->is_array()) {
        return std::nullopt;
    }
    return stringArrayField(body, key);
}

} // namespace

std::expected<session::SessionStartRequest, StartRefusal> readStartRequest(const Value& body) {
    session::SessionStartRequest request;
    if (const auto it = body.find("duration_minutes"); it != body.end()) {
        const auto minutes = wholeMinutes(*it);
        if (!minutes) {
            return refused(start_refusal::invalidDuration);
        }
        request.durationMinutes = *minutes;
    }

    // A goal of another type than text is no goal, as an absent one is.
    request.goal = stringField(body, "study_goal").value_or("");
    if (request.goal.size() > kMaximumGoalBytes) {
        return refused(start_refusal::goalTooLong);
    }
    if (platform::text::isBlank(request.goal)) {
        return refused(start_refusal::goalRequired);
    }

    auto allowed = appList(body, "allowed_apps");
    auto blocked = appList(body, "blocked_list");
    if (!allowed || !blocked) {
        return refused(start_refusal::appListNotNames);
    }
    request.allowedApps = std::move(*allowed);
    request.blockedList = std::move(*blocked);
    request.appListMode = stringField(body, "app_list_mode") == "blocklist" ? "blocklist" : "allowlist";
    // Each list is kept as given, the one a blocklist session does not carry too, so each is bounded.
    if (request.allowedApps.size() > kMaximumApplications || request.blockedList.size() > kMaximumApplications ||
        request.applicationNamesCarried() > kMaximumApplications) {
        return refused(start_refusal::tooManyApps);
    }
    for (const auto* list : {&request.allowedApps, &request.blockedList}) {
        for (const auto& name : *list) {
            if (name.size() > neighbours::kMaximumApplicationNameBytes) {
                return refused(start_refusal::appNameTooLong);
            }
        }
    }
    request.focusLock = boolField(body, "focus_lock").value_or(false);
    request.blockDisablingApps = boolField(body, "block_disabling_apps").value_or(false);
    request.timingMode = stringField(body, "timing_mode").value_or(request.timingMode);
    request.askBeforeBlocking = boolField(body, "ask_before_blocking");
    return request;
}

std::expected<void, StartRefusal> checkSiteRuleCount(std::size_t ruleCount) {
    if (ruleCount > kMaximumSiteRules) {
        return refused(start_refusal::tooManySiteRules);
    }
    return {};
}

} // namespace quenlith::app
