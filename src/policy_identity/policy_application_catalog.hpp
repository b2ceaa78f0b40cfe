#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/file_memory.hpp"
#include "platform/layout/layout.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "platform/locks/thread_safety_annotations.hpp"
#include "platform/workspace/desktop_applications.hpp"

namespace quenlith::policyd {

enum class PolicyApplicationKind {
    bundle,           // one of the product's bundles: "X.app/Contents/MacOS/..."
    desktopEntry,     // an installed desktop entry (Type=Application)
    installedProgram, // a browser installation that no desktop entry names, as the code-signing
                      // stand-in vouches for it
    displayClient,    // in an allowlist session's scan, a program outside all of the above that holds a
                      // display connection: the application is its executable alone
};

// The application a running program belongs to.
struct PolicyApplication {
    PolicyApplicationKind kind = PolicyApplicationKind::bundle;
    // What observations carry as the bundle path: the bundle's folder, the desktop entry's file, the
    // installation folder, or a display client's executable.
    std::string path;
    // The bundle identifier, or the desktop file ID; none when unknown.
    std::optional<std::string> identifier;
    // The program the application starts, when known (symbolic links resolved for desktop entries).
    std::optional<std::string> mainExecutable;
    // A desktop entry installed by the distribution: a root-owned file under /usr that only root may
    // change.
    bool distribution = false;
    // The files whose identities follow the executable's in an observation's executable identity.
    std::vector<std::string> identityFiles;
    friend bool operator==(const PolicyApplication&, const PolicyApplication&) = default;
};

// The folder of the first path component that ends with ".app" (case-sensitive) of the lexically
// normal form of `path`; so a helper of an application nested in another belongs to the outer one.
std::optional<std::string> containingApplicationBundle(std::string_view path);

// What a bundle's Info.plist says of it: CFBundleIdentifier and CFBundleExecutable, when present as
// text (the executable only as a single path component).
struct PolicyBundleInfo {
    std::optional<std::string> identifier;
    std::optional<std::string> executable;
    friend bool operator==(const PolicyBundleInfo&, const PolicyBundleInfo&) = default;
};
using PolicyBundleInfoMemory = platform::fs::FileMemory<PolicyBundleInfo>;

// A bundle as its Info.plist describes it (read without any signature check): identifier
// (CFBundleIdentifier) and main executable (Contents/MacOS/<CFBundleExecutable>) when present. With
// `memory`, an Info.plist already read is not read again while its file is unchanged.
PolicyApplication readApplicationBundle(const std::string& bundlePath, PolicyBundleInfoMemory* memory = nullptr);

// Desktop-entry applications and the installed browsers, for matching running programs.
//
// An entry of the XDG application folders ("/usr/local/share/applications", then
// "/usr/share/applications", then the user's own "~/.local/share/applications", under the Layout's
// root) that is Type=Application, not Hidden, and whose Exec= program resolves to an existing file
// is an application: its identifier is the desktop file ID, its main executable the resolved Exec=
// program, and every program below the main executable's folder belongs to it, unless that folder
// is a shared one (bin, sbin, lib and libexec folders, /opt, a multiarch library folder), in which
// case the application is its main executable alone. The system's folders come first, so a user's
// own entry never takes over an installed application. The folders are walked again only when one of
// those walked changed (its identity, modification or status-change time), and then only the entry
// files that changed are read again. One walk visits at most kMaximumDesktopEntryFiles entries,
// folders included, for the system's folders and as many for each user's.
class PolicyApplicationCatalog {
public:
    explicit PolicyApplicationCatalog(platform::layout::Layout layout);
    ~PolicyApplicationCatalog();

    // The applications one user's processes may belong to.
    class View {
    public:
        // The application of the program at `path` (the running image's path): a desktop entry
        // naming it as its main executable, else the entry whose folder holds it (the closest one),
        // else an installed browser whose program or folder it is. No value otherwise.
        const PolicyApplication* applicationOf(const std::string& path) const;
        // Whether `other` was made from the same walks of the same folders, so that every program is
        // of the same application in both.
        bool sameAs(const View& other) const {
            return system_ == other.system_ && user_ == other.user_ && installed_ == other.installed_;
        }

        struct Index;
        View(std::shared_ptr<const Index> system, std::shared_ptr<const Index> user,
             std::shared_ptr<const std::vector<PolicyApplication>> installed);

    private:
        std::shared_ptr<const Index> system_;
        std::shared_ptr<const Index> user_;
        std::shared_ptr<const std::vector<PolicyApplication>> installed_;
    };

    // The current view for `uid`: the folders are checked (each one's identity and times) and what
    // changed is walked again, which grows with what the user keeps there. Thread-safe.
    View view(uid_t uid);
    // The view for `uid` as the last `view` left it, without looking at the folders: constant time, and
    // never waits for a `view` under way; for the exec path, whose scans keep the views current. Only
    // before the first `view` for `uid` does it make one. Thread-safe.
    View keptView(uid_t uid);

    const platform::layout::Layout& layout() const { return layout_; }

    // The bundle at `bundlePath` (see readApplicationBundle), its Info.plist read once for each of its
    // file identities however many scans ask. Thread-safe.
    PolicyApplication bundle(const std::string& bundlePath) { return readApplicationBundle(bundlePath, &bundleInfo_); }
    const PolicyBundleInfoMemory& bundleInfoMemory() const { return bundleInfo_; }

    struct Folder;

private:
    std::shared_ptr<const View::Index> current(const std::string& key, const std::vector<std::string>& folders,
                                               bool user) REQUIRES(mutex_);

    platform::layout::Layout layout_;
    platform::locks::CheckedMutex mutex_;
    std::map<std::string, std::shared_ptr<const View::Index>> indexes_ GUARDED_BY(mutex_);
    std::shared_ptr<const std::vector<PolicyApplication>> installed_;
    // The views `view` made last: the system's, and each user's (none for a user without an
    // applications folder), for `keptView`. Its own lock, held only to copy or replace them.
    struct Kept {
        std::shared_ptr<const View::Index> system;
        std::map<uid_t, std::shared_ptr<const View::Index>> users;
    };
    mutable platform::locks::CheckedMutex keptMutex_;
    Kept kept_ GUARDED_BY(keptMutex_);
    PolicyBundleInfoMemory bundleInfo_;
    platform::workspace::DesktopEntryMemory entries_;
};

} // namespace quenlith::policyd
