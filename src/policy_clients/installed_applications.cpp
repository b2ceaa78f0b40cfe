/*
 * Resolves an application name to what is installed under it, and lists the names that can be
 * resolved. Both directions split the user's search folders the same way: the first is searched
 * for "<name>.app" directories, and the rest are handed to the desktop entry reader. They also
 * share one name check, so a listed name passes the check when it is looked up again.
 */
#include "policy_clients/installed_applications.hpp"

#include <sys/stat.h>

#include <set>

#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"
#include "platform/json/utf8.hpp"
#include "platform/log/logger.hpp"
#include "platform/workspace/desktop_applications.hpp"
#include "policy_clients/quenlith_config.hpp"

namespace quenlith::clients {
namespace {

constexpr std::string_view kBundleSuffix = ".app";
constexpr std::size_t kMaximumBundleEntries = 4096;

// A name the interface can show: text that is not UTF-8 (a Latin-1 desktop entry, say) cannot travel in
// the JSON answer, and one such entry must not cost the user the whole list. It is left out, logged.
bool listable(std::string_view name, const std::string& source) {
    if (platform::json::isValidUTF8(name)) {
        return true;
    }
    // Created once and never destroyed, so it can still be used while other statics are torn down
    // at exit.
    static const platform::log::Logger& logger = *new platform::log::Logger("com.quenlith.guardian", "app");
    std::string shown;
    for (const unsigned char c : source) {
        // Bytes outside printable ASCII become "?", so a newline in a file name cannot split the
        // log line; a Latin-1 "Café" is logged as "Caf?".
        shown += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    logger.error("event=installed_application_skipped reason=name_not_utf8 path=" + shown);
    return false;
}

} // namespace

bool isApplicationName(std::string_view name) {
    return !name.empty() && !name.starts_with('.') && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::optional<InstalledApplication> findAppBundle(const platform::layout::Layout& layout, uid_t uid,
                                                  std::string_view name) {
    if (!isApplicationName(name)) {
        return std::nullopt;
    }
    // The list must not be empty, since front() is read without a check.
    auto folders = QuenlithConfig::appSearchPaths(layout, uid);
    const auto bundle = folders.front() / (std::string(name) + std::string(kBundleSuffix));
    struct stat st {};
    // lstat does not follow links, so a link named "<name>.app" fails S_ISDIR and the search goes
    // on to the desktop entries.
    if (::lstat(bundle.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return InstalledApplication{InstalledApplication::Kind::bundle, bundle, {}, {}};
    }
    // The bundle folder has had its turn; only the remaining folders are searched for desktop
    // entries.
    folders.erase(folders.begin());
    if (auto entry = platform::workspace::findDesktopApplication(layout, folders, name)) {
        return InstalledApplication{InstalledApplication::Kind::desktopEntry, entry->entryPath, entry->id,
                                    entry->mainExecutable};
    }
    return std::nullopt;
}

std::vector<std::string> installedApps(const platform::layout::Layout& layout, uid_t uid) {
    auto folders = QuenlithConfig::appSearchPaths(layout, uid);
    // The set both sorts the names and merges a bundle and a desktop entry of the same name into
    // one.
    std::set<std::string> names;
    if (auto folder = platform::fs::openDirectory(folders.front().string())) {
        if (auto listing = platform::fs::listDirectory(folder->get(), kMaximumBundleEntries)) {
            for (const auto& entry : listing->entries) {
                if (!entry.name.ends_with(kBundleSuffix)) {
                    continue;
                }
                const auto status = platform::fs::statAt(folder->get(), entry.name);
                // "Notes.app" gives "Notes"; a folder called just ".app" gives an empty name,
                // which isApplicationName refuses below.
                const std::string name = entry.name.substr(0, entry.name.size() - kBundleSuffix.size());
                if (status && S_ISDIR(status->st_mode) && isApplicationName(name) &&
                    listable(name, (folders.front() / entry.name).string())) {
                    names.insert(name);
                }
            }
        }
    }
    folders.erase(folders.begin());
    for (const auto& application : platform::workspace::readDesktopApplications(layout, folders)) {
        if (!application.noDisplay && isApplicationName(application.name) &&
            listable(application.name, application.entryPath)) {
            names.insert(application.name);
        }
    }
    return {names.begin(), names.end()};
}

} // namespace quenlith::clients
