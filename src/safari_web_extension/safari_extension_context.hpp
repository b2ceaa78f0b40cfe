#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/value.hpp"

namespace quenlith::safari_web_extension {

// The seam in place of the system's extension model, which Linux lacks: what one native message of
// the extension carries, and its one completion.

// A profile identifier given as a UUID object (16 bytes), not as text.
struct SafariProfileUUID {
    std::array<std::uint8_t, 16> bytes{};
    friend bool operator==(const SafariProfileUUID&, const SafariProfileUUID&) = default;
};
// A profile value of any other type.
struct SafariProfileOther {
    friend bool operator==(const SafariProfileOther&, const SafariProfileOther&) = default;
};
// Absent, a UUID, a string, or anything else.
using SafariProfileValue = std::variant<std::monostate, SafariProfileUUID, std::string, SafariProfileOther>;

// One input item: an extension item with user information holding the message (a JSON value: it
// must be an object) and the profile; or something that is not an extension item.
struct SafariExtensionItem {
    bool isExtensionItem = true;
    bool hasUserInfo = true;
    std::optional<platform::json::Value> message;
    SafariProfileValue profile;
};

struct SafariExtensionContext {
    std::vector<SafariExtensionItem> inputItems;
    // Called exactly once: the reply's message, or none for a completion without items.
    std::function<void(std::optional<platform::json::Value> reply)> complete;
};

} // namespace quenlith::safari_web_extension
