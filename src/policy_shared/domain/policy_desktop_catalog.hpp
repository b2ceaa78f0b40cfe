#pragma once

#include <span>
#include <string_view>

namespace quenlith::policy {

// One program of the desktop: the file name of a program the distribution installs (a name ending in
// "*" stands for every name it begins), with why it is part of the desktop.
struct PolicyDesktopMember {
    std::string_view name;
    std::string_view reason;
};

// The programs that make up a desktop session: display servers, session and window managers, panels,
// notifications, input methods, portals, the helpers the desktop runs to ask for passwords, settings
// and accessibility, screen lockers and the file managers. They hold display connections and some
// install desktop entries, yet no session is meant to end them: an allowlist session leaves them
// running, and what they show on behalf of others (a nested display server's clients, a portal's
// callers) is judged as those others. Only platform code counts: a program of the same name anywhere
// else, or copied, is judged as any other.
std::span<const PolicyDesktopMember> desktopCatalog();

// The member whose name the file name of `executablePath` matches; none when no member's does.
const PolicyDesktopMember* desktopMemberOf(std::string_view executablePath);

} // namespace quenlith::policy
