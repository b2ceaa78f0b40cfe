// The classifier's answer, accepted only in the combinations its grammar allows.
#include <array>
#include <vector>

#include "model/assessment/page_assessment.hpp"

namespace quenlith::model {
namespace {

// The word after `label` when it is exactly one of `words`.
std::optional<std::string> labelled(std::string_view line, std::string_view label,
                                    std::initializer_list<std::string_view> words) {
    // Label and word have to match byte for byte: "FEED: YES" passes, while "FEED: yes" or "FEED:
    // YES " with a trailing space gives nullopt.
    if (!line.starts_with(label)) {
        return std::nullopt;
    }
    const std::string_view value = line.substr(label.size());
    for (std::string_view word : words) {
        if (value == word) {
            return std::string(word);
        }
    }
    return std::nullopt;
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    // A final newline produces one more, empty line: "a\n" gives "a" and "". A three-line answer
    // ending in a newline is therefore refused, with or without a context. Empty text still gives
    // one line. The views point into the caller's text and must not outlive it.
    for (std::size_t found; (found = text.find('\n', at)) != std::string_view::npos; at = found + 1) {
        lines.push_back(text.substr(at, found - at));
    }
    lines.push_back(text.substr(at));
    return lines;
}

bool accessAllowed(const std::string& page, bool feed, const std::string& format, const std::string& access) {
    if (page == "GATEWAY") {
        return access == "ORDINARY";
    }
    // Must come before the feed test: a selected short clip may use a task even with FEED: NO,
    // which the next case would refuse. Returning true is enough because the caller has already
    // limited `access` to words known in this mode.
    if (page == "FOCUSED" && format == "SHORT_FORM") {
        return true;
    }
    if (page == "FOCUSED" && !feed) {
        return access == "ORDINARY" || access == "DENIED";
    }
    // A focused regular feed and every distracting page need a task or a refusal.
    return access != "ORDINARY";
}

} // namespace

std::string BrowserModelAssessment::classification() const {
    return page == "UNCLEAR" || page == "GATEWAY" ? "NEUTRAL" : page;
}

std::string BrowserModelAssessment::surface() const {
    return page == "GATEWAY" || page == "UNCLEAR" ? page : "CONTENT";
}

std::optional<BrowserModelAssessment> parseBrowserAssessment(
    std::string_view answer, const std::optional<neighbours::BrowserAssessmentContext>& context) {
    // A missing context counts as valid and means goal mode; a malformed one makes every answer
    // unacceptable.
    if (!validBrowserAssessmentContext(context)) {
        return std::nullopt;
    }
    const auto lines = splitLines(answer);
    if (lines.size() != 3 && lines.size() != 4) {
        return std::nullopt;
    }
    const auto page = labelled(lines[0], "PAGE: ", {"UNCLEAR", "GATEWAY", "FOCUSED", "DISTRACTING"});
    const auto feed = labelled(lines[1], "FEED: ", {"YES", "NO"});
    const auto format = labelled(lines[2], "FORMAT: ", {"REGULAR", "SHORT_FORM"});
    if (!page || !feed || !format) {
        return std::nullopt;
    }
    // Page and format are both strings in this positional list, so swapping them would still
    // compile.
    BrowserModelAssessment assessment{*page, *format, *feed == "YES", std::nullopt};
    // Without a context, or for an unclear page, a fourth line is an error and `permission` stays
    // empty.
    if (!context || *page == "UNCLEAR") {
        return lines.size() == 3 ? std::optional(assessment) : std::nullopt;
    }
    if (lines.size() != 4 || !lines[3].starts_with("ACCESS: ")) {
        return std::nullopt;
    }
    // 8 is the length of "ACCESS: ", tested just above.
    const std::string access(lines[3].substr(8));
    bool known = access == "ORDINARY" || access == "DENIED";
    if (context->mode == "explanation") {
        known = known || access == "NEW_TASK";
    } else {
        // The mode can only be "check" here, since the validation at the top refuses other modes.
        // With T1 and T2 approved, "T3" and "NEW_TASK" stay unknown.
        for (const auto& task : context->approvedTasks) {
            known = known || access == task.ref;
        }
    }
    if (!known || !accessAllowed(*page, assessment.isFeed, *format, access)) {
        return std::nullopt;
    }
    assessment.permission = neighbours::BrowserPermissionAssessment{access, ""};
    return assessment;
}

} // namespace quenlith::model
