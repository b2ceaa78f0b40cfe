#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/layout/layout.hpp"

namespace quenlith::platform::launch {

// A launchctl target: a domain ("system", "gui/<uid>") or a service in it ("system/<label>",
// "gui/<uid>/<label>").
struct DomainTarget {
    enum class Domain { system, gui };
    Domain domain = Domain::system;
    uid_t uid = 0;     // the gui domain's user
    std::string label; // empty for the domain itself

    bool isService() const { return !label.empty(); }
    // The domain alone ("gui/501").
    DomainTarget domainOnly() const { return DomainTarget{domain, uid, {}}; }
    // "system", "system/com.quenlith.policyd", "gui/501", "gui/501/com.quenlith.runtime".
    std::string text() const;

    friend bool operator==(const DomainTarget&, const DomainTarget&) = default;
};

// A label is what names a job and its service units and files: letters, digits, '.', '-' and '_',
// at most 255 characters, not starting with '.'.
bool isValidLabel(std::string_view label);

// Parses a target; a uid is decimal without sign or leading zeros, below 4294967295.
std::optional<DomainTarget> parseDomainTarget(std::string_view text);

// Whether the user's graphical domain exists: the user has a login session, whose runtime folder
// "/run/user/<uid>" (under the Layout's root) exists.
bool guiDomainExists(const layout::Layout& layout, uid_t uid);

} // namespace quenlith::platform::launch
