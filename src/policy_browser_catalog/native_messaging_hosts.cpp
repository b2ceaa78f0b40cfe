/*
 * Serves a constant table that maps a browser identifier to its manifest folder, either whole or
 * by lookup.
 */
#include "policy_browser_catalog/native_messaging_hosts.hpp"

#include <array>

namespace quenlith::browser {
namespace {

// The paths have no leading slash, since they are joined to a home folder. Table and strings have
// static storage, so the views handed out below do not dangle.
constexpr std::array kFolders{
    NativeMessagingHostFolder{"chrome", ".config/google-chrome/NativeMessagingHosts"},
    NativeMessagingHostFolder{"brave", ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts"},
    NativeMessagingHostFolder{"edge", ".config/microsoft-edge/NativeMessagingHosts"},
    NativeMessagingHostFolder{"chromium", ".config/chromium/NativeMessagingHosts"},
    NativeMessagingHostFolder{"vivaldi", ".config/vivaldi/NativeMessagingHosts"},
    NativeMessagingHostFolder{"opera", ".config/opera/NativeMessagingHosts"},
    NativeMessagingHostFolder{"firefox", ".mozilla/native-messaging-hosts"},
};

} // namespace

std::span<const NativeMessagingHostFolder> NativeMessagingHosts::folders() { return kFolders; }

// Exact, case-sensitive match: "chrome" finds a folder, while "Chrome" or "safari" gives no value.
std::optional<std::string_view> NativeMessagingHosts::folderOf(std::string_view browser) {
    for (const auto& row : kFolders) {
        if (row.browser == browser) {
            return row.folder;
        }
    }
    return std::nullopt;
}

} // namespace quenlith::browser
