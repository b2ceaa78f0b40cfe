#pragma once

#include <optional>
#include <string>

#include "neighbours/browser_assessment.hpp"

namespace quenlith::model {

// One parsed answer of the page classifier.
struct BrowserModelAssessment {
    std::string page;          // "UNCLEAR", "GATEWAY", "FOCUSED" or "DISTRACTING"
    std::string contentFormat; // "REGULAR" or "SHORT_FORM"
    bool isFeed = false;
    std::optional<neighbours::BrowserPermissionAssessment> permission;

    // "NEUTRAL" for an unclear page or a gateway, otherwise the page word.
    std::string classification() const;
    // "GATEWAY", "UNCLEAR", or "CONTENT" for a focused or distracting page.
    std::string surface() const;

    friend bool operator==(const BrowserModelAssessment&, const BrowserModelAssessment&) = default;
};

} // namespace quenlith::model
