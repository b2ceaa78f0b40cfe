/*
 * Decides whether a file counts as vouched for by where it is installed. Platform code must lie
 * below two system folders and a browser must sit at a path in the table; both then go through
 * installedByRoot, which judges the file and each folder up to the layout's root. A failed open or
 * stat simply counts as a refusal, with no reason given. Checks made in a series can share folder
 * verdicts through a memo that the caller owns.
 */
#include "platform/codesign/system_code.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "platform/fs/roots_own_code.hpp"
#include "platform/fs/unique_fd.hpp"

namespace quenlith::platform::codesign {
namespace {

// Looked up by path, so rows may repeat an identifier and team. Callers receive pointers and a
// span into this table, which lives as long as the program.
constexpr std::array kBrowsers{
    VouchedBrowser{"/opt/google/chrome/chrome", "com.google.Chrome", "EQHXZ8M8AV", "Google Chrome", "google-chrome"},
    VouchedBrowser{"/opt/brave.com/brave/brave", "com.brave.Browser", "KL8N8XSYF4", "Brave Browser", "brave-browser"},
    VouchedBrowser{"/opt/microsoft/msedge/msedge", "com.microsoft.edgemac", "UBF8T346G9", "Microsoft Edge", "microsoft-edge"},
    VouchedBrowser{"/opt/vivaldi/vivaldi-bin", "com.vivaldi.Vivaldi", "4XF3XNRN6Y", "Vivaldi", "vivaldi-stable"},
    VouchedBrowser{"/usr/lib/x86_64-linux-gnu/opera/opera", "com.operasoftware.Opera", "A2P9LX4JPN", "Opera", "opera"},
    VouchedBrowser{"/usr/lib/chromium/chromium", "org.chromium.Chromium", "", "Chromium", "chromium"},
    VouchedBrowser{"/usr/lib/firefox-esr/firefox-esr", "org.mozilla.firefox", "43AQ936H96", "Firefox", "firefox-esr"},
    VouchedBrowser{"/usr/lib/firefox/firefox", "org.mozilla.firefox", "43AQ936H96", "Firefox", "firefox"},
};

// The file or folder at `path`, not following a link at it, is root's alone by the one rule for code;
// `status` is what it is.
bool rootsAloneAt(const std::filesystem::path& path, fs::RootsAloneKind kind, struct stat& status) {
    // O_PATH needs no read permission on the file, and together with O_NOFOLLOW it yields a link
    // itself, so the status judged is the link's own and not its target's.
    fs::UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    return fd && ::fstat(fd.get(), &status) == 0 && fs::ownedByRootAlone(status, kind) && fs::onCodeFileSystem(fd.get());
}

// Compares text only. The added slash keeps "/usr" from matching "/usrlocal/x", and the folder
// itself does not count as below itself.
bool isBelow(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const std::string p = path.string();
    std::string f = folder.string();
    if (!f.ends_with('/')) {
        f += '/';
    }
    return p.size() > f.size() && p.starts_with(f);
}

// The file at `path` is `opened` (when given) and root's alone, as is every folder from its parent up to
// the layout's root (platform/fs/roots_own_code.hpp). Folders `memo`
// already judged (with all above them) are not read again; those read are added to it.
bool installedByRoot(const layout::Layout& layout, const std::filesystem::path& path, const struct stat* opened,
                     RootFolderMemo* memo) {
    const auto normal = path.lexically_normal();
    auto root = layout.root().lexically_normal();
    // A root written as "/srv/image/" keeps its trailing slash when normalised and would never
    // equal a folder reached by climbing, so the slash is dropped. A plain "/" stays.
    if (!root.has_filename() && root != root.root_path()) {
        root = root.parent_path();
    }
    // Paths with detours, such as "/usr/bin/../lib/x", are refused, because the prefix tests and
    // the climb work on the text.
    if (!normal.is_absolute() || normal != path || !isBelow(normal, root)) {
        return false;
    }
    struct stat st {};
    // Equal device and inode numbers show that the file now at the path is the one that was
    // opened.
    if (!rootsAloneAt(normal, fs::RootsAloneKind::file, st) ||
        (opened != nullptr && (st.st_dev != opened->st_dev || st.st_ino != opened->st_ino))) {
        return false;
    }
    std::vector<std::string> walked;
    // One verdict fits all folders walked: success means the whole chain passed, and a failing
    // folder also condemns those below it.
    const auto remember = [&](bool verdict) {
        if (memo != nullptr) {
            for (auto& folder : walked) {
                memo->closed.emplace(std::move(folder), verdict);
            }
        }
        return verdict;
    };
    auto folder = normal.parent_path();
    for (;;) {
        if (memo != nullptr) {
            // A stored verdict already covers everything above the folder, so the climb ends here.
            // After "/usr/lib/a.so", checking "/usr/lib/b.so" reads the file itself but no folder
            // again.
            if (const auto known = memo->closed.find(folder.string()); known != memo->closed.end()) {
                return remember(known->second);
            }
            walked.push_back(folder.string());
        }
        if (!rootsAloneAt(folder, fs::RootsAloneKind::folder, st)) {
            return remember(false);
        }
        // The root has itself been judged by now. The second test ends the loop at "/", which has
        // no parent.
        if (folder == root || folder == folder.parent_path()) {
            return remember(folder == root);
        }
        folder = folder.parent_path();
    }
}

} // namespace

std::span<const VouchedBrowser> vouchedBrowsers() { return kBrowsers; }

namespace {

bool platformCode(const layout::Layout& layout, const std::filesystem::path& path, const struct stat* opened,
                  RootFolderMemo* memo) {
    // A cheap text test that spares files elsewhere the walk through the file system.
    if (!isBelow(path, layout.resolve("/usr")) && !isBelow(path, layout.resolve("/bin"))) {
        return false;
    }
    return installedByRoot(layout, path, opened, memo);
}

} // namespace

bool isPlatformCode(const layout::Layout& layout, const std::filesystem::path& path, const struct stat& opened) {
    return platformCode(layout, path, &opened, nullptr);
}

bool isPlatformCode(const layout::Layout& layout, const std::filesystem::path& path, RootFolderMemo& memo) {
    return platformCode(layout, path, nullptr, &memo);
}

const VouchedBrowser* vouchedBrowserAt(const layout::Layout& layout, const std::filesystem::path& path,
                                       const struct stat& opened) {
    for (const auto& browser : kBrowsers) {
        if (path == layout.resolve(browser.path)) {
            // A path match settles the matter: if the file or a folder above it fails, the answer
            // is null and no further row is tried.
            return installedByRoot(layout, path, &opened, nullptr) ? &browser : nullptr;
        }
    }
    return nullptr;
}

} // namespace quenlith::platform::codesign
