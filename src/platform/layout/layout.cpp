/*
 * Turns canonical product paths into paths on this Linux machine: a table swaps the parent folder,
 * then underRoot puts the result below the root prefix. Home-relative paths take a second table
 * and are joined to the home folder homeOf finds. The root and tool folder are fixed when a Layout
 * is built, and the factory functions choose them: a secure start derives the root from its own
 * program's location, another start from environment variables if its uids allow that.
 */
#include "platform/layout/layout.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/layout/installed_root.hpp"
#include "platform/layout/process_start.hpp"
#include "platform/proc/process_status.hpp"

namespace quenlith::platform::layout {
namespace {

struct Mapping {
    std::string_view canonical;
    std::string_view linux;
};

// Longest parents first, so a more specific parent would win over its own parent.
constexpr std::array kSystemMappings{
    Mapping{"/Library/Application Support", "/var/lib"},
    Mapping{"/Library/PrivilegedHelperTools", "/usr/libexec"},
    Mapping{"/Library/LaunchDaemons", "/etc/quenlith/LaunchDaemons"},
    Mapping{"/Library/LaunchAgents", "/etc/quenlith/LaunchAgents"},
    Mapping{"/Applications", "/opt"},
    Mapping{"/private/tmp", "/tmp"},
};

// Both parents land in one folder, so "~/Library/Group Containers/x" and "~/Library/Application
// Support/x" give the same Linux path.
constexpr std::array kUserMappings{
    Mapping{"~/Library/Application Support", "/.local/share"},
    Mapping{"~/Library/Group Containers", "/.local/share"},
};

// Tools that only exist on the product's original platform; everything else is a native tool.
constexpr std::array<std::string_view, 12> kStandInTools{
    "launchctl", "pkgutil", "spctl", "installer", "xar", "codesign",
    "ditto", "stapler", "lsregister", "open", "aa", "xcrun",
};

bool hasParent(std::string_view path, std::string_view parent) {
    if (!path.starts_with(parent)) {
        return false;
    }
    // The match must end at a component boundary: "/Applications2" starts with "/Applications" but
    // has '2' at index 13, so it is no child. The size test comes first, so the index stays within
    // the path.
    return path.size() == parent.size() || path[parent.size()] == '/';
}

std::optional<std::string> mapWith(std::string_view path, std::span<const Mapping> table) {
    // The first matching entry decides, so table order matters. The rest keeps its leading slash:
    // "/Applications/Quenlith.app" becomes "/opt" plus "/Quenlith.app".
    for (const auto& m : table) {
        if (hasParent(path, m.canonical)) {
            return std::string(m.linux) + std::string(path.substr(m.canonical.size()));
        }
    }
    return std::nullopt;
}

std::filesystem::path defaultToolDirectory(const std::filesystem::path& root) {
    return root / "usr/lib/quenlith/tools";
}

// The effective uid of process `pid` from /proc/<pid>/status.
std::optional<uid_t> effectiveUidOf(pid_t pid) {
    const auto status = proc::readProcessStatusAt(AT_FDCWD, ("/proc/" + std::to_string(pid) + "/status").c_str());
    if (!status || !status->uids) {
        return std::nullopt;
    }
    return static_cast<uid_t>(status->uids->effective);
}

} // namespace

std::string mapCanonicalPath(std::string_view canonicalPath) {
    if (auto mapped = mapWith(canonicalPath, kSystemMappings)) {
        return *mapped;
    }
    return std::string(canonicalPath);
}

std::optional<std::string> mapHomeRelativePath(std::string_view canonicalPath) {
    std::string mapped;
    // The table goes first because the plain "~/" branch accepts the same paths and would keep
    // "Library/Application Support" as it is.
    if (auto m = mapWith(canonicalPath, kUserMappings)) {
        mapped = *m;
    } else if (canonicalPath == "~") {
        return std::string();
    } else if (canonicalPath.starts_with("~/")) {
        // Drops only the tilde, so that this branch yields a leading slash as the table does:
        // "~/Documents" becomes "/Documents". A form such as "~bob" reaches the last branch and
        // gives none.
        mapped = std::string(canonicalPath.substr(1));
    } else {
        return std::nullopt;
    }
    // The leading slash must go, since joining an absolute path to the home folder would replace
    // the home. "~/" is down to "/" here and ends empty, like "~".
    return mapped.empty() ? mapped : mapped.substr(1);
}

Layout::Layout() : Layout("/") {}

// The default tool folder is built from root_, not from the moved-from parameter; this relies on
// root_ being declared before toolDirectory_.
Layout::Layout(std::filesystem::path root, std::optional<std::filesystem::path> toolDirectory)
    : root_(std::move(root)),
      toolDirectory_(toolDirectory ? std::move(*toolDirectory) : defaultToolDirectory(root_)) {}

bool Layout::environmentTrusted(uid_t effective, uid_t real, std::optional<uid_t> callerEffective) {
    if (effective != 0) {
        return true;
    }
    // An empty callerEffective never equals 0, so a parent whose status cannot be read counts as
    // not root. Effective 0 with real 1000 fails on the first test already.
    return real == 0 && callerEffective == static_cast<uid_t>(0);
}

Layout Layout::fromEnvironment() {
    // How the exec went is a fact of the process, and so is the place it gave (read before an update
    // can move the program away).
    static const bool secure = KernelProcessStart().secure();
    // An ordinary start reads its environment anew at each call; only the secure result is kept.
    if (!secure) {
        return fromTrustedEnvironment();
    }
    // Kept for the life of the process: a later exit must not tear down what another thread still reads.
    static const auto* installed = new std::expected<Layout, std::string>(forStart(KernelProcessStart()));
    if (!*installed) {
        std::fprintf(stderr, "%s: it ends at once\n", installed->error().c_str());
        // _exit runs no exit handlers or static destructors and flushes no streams, so the message
        // is flushed first.
        std::fflush(stderr);
        ::_exit(70);
    }
    return **installed;
}

std::expected<Layout, std::string> Layout::forStart(const ProcessStart& start) {
    if (start.secure()) {
        const auto executable = start.installedExecutable();
        auto root = executable ? rootOfInstalledProgram(*executable)
                               : std::expected<std::filesystem::path, std::string>(std::unexpect, executable.error());
        if (!root) {
            return std::unexpected("a set-ID start takes its root only from where its program is installed: " +
                                   root.error());
        }
        // With no tool folder passed, the constructor takes the default one below this root.
        return Layout(std::move(*root));
    }
    return fromTrustedEnvironment();
}

Layout Layout::fromTrustedEnvironment() {
    if (!environmentTrusted(::geteuid(), ::getuid(), effectiveUidOf(::getppid()))) {
        return Layout();
    }
    const char* root = std::getenv("QUENLITH_ROOT");
    const char* tools = std::getenv("QUENLITH_TOOL_DIR");
    // An unset, empty or relative value counts as absent.
    std::filesystem::path rootPath = (root != nullptr && root[0] == '/') ? root : "/";
    std::optional<std::filesystem::path> toolPath;
    if (tools != nullptr && tools[0] == '/') {
        toolPath = tools;
    }
    // With only QUENLITH_ROOT=/tmp/t set, toolPath is empty and the tool folder becomes
    // /tmp/t/usr/lib/quenlith/tools.
    return Layout(rootPath, toolPath);
}

std::filesystem::path Layout::underRoot(std::string_view linuxPath) const {
    std::string_view relative = linuxPath;
    // Every leading slash is stripped, because path's operator/ discards the left side when the
    // right side is absolute: "/srv/t" / "/opt" would be just "/opt". A bare "/" leaves nothing
    // and gives the root itself, without a trailing slash.
    while (!relative.empty() && relative.front() == '/') {
        relative.remove_prefix(1);
    }
    if (relative.empty()) {
        return root_;
    }
    return root_ / std::filesystem::path(relative);
}

std::filesystem::path Layout::resolve(std::string_view canonicalPath) const {
    return underRoot(mapCanonicalPath(canonicalPath));
}

std::expected<std::filesystem::path, std::string> Layout::homeOf(uid_t uid) const {
    // The strings of the entry point into this buffer, so pw_dir is good only while the buffer
    // lives.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    // getpwuid_r returns 0 with a null result when the uid has no entry, so both are tested. An
    // empty or relative home folder is refused as well.
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
        result->pw_dir == nullptr || result->pw_dir[0] != '/') {
        return std::unexpected("no home folder for uid " + std::to_string(uid));
    }
    // A home behind a symbolic link (/home on another disk) is common, and every walk below it opens
    // its components without following links: the real path is the one the product walks. A home that
    // does not exist (yet) keeps the password database's spelling.
    auto home = underRoot(result->pw_dir);
    std::error_code error;
    auto real = std::filesystem::canonical(home, error);
    if (error) {
        return home;
    }
    return real;
}

std::expected<std::filesystem::path, std::string> Layout::resolveForUser(uid_t uid,
                                                                         std::string_view canonicalPath) const {
    auto home = homeOf(uid);
    if (!home) {
        return std::unexpected(home.error());
    }
    const auto mapped = mapHomeRelativePath(canonicalPath);
    if (!mapped) {
        return std::unexpected("not a home-relative path: " + std::string(canonicalPath));
    }
    // Joining an empty path would add a trailing slash to the home folder.
    if (mapped->empty()) {
        return *home;
    }
    return *home / std::filesystem::path(*mapped);
}

std::filesystem::path Layout::serviceSocket(std::string_view serviceName) const {
    return underRoot("/run/quenlith") / (std::string(serviceName) + ".sock");
}

std::filesystem::path Layout::userServiceFolder(uid_t uid) const {
    return underRoot("/run/quenlith/user") / std::to_string(uid);
}

std::filesystem::path Layout::userServiceSocket(uid_t uid, std::string_view serviceName) const {
    // For uid 1000 and "com.quenlith.runtime" this gives
    // "<root>/run/quenlith/user/1000/com.quenlith.runtime.sock".
    return userServiceFolder(uid) / (std::string(serviceName) + ".sock");
}

std::filesystem::path Layout::trustAnchors() const {
    // A replacement file is used exactly as given, without the root prefix.
    return trustAnchors_ ? *trustAnchors_ : underRoot("/etc/quenlith/trust-anchors.json");
}

std::optional<std::filesystem::path> Layout::judgedUsersScope() const {
    // Whatever spelling or link leads to the machine's own root has none.
    std::error_code error;
    // The lexical test catches spellings such as "/tmp/.." without touching the disk; equivalent
    // compares the actual folders and so catches a symbolic link to "/".
    if (root_.empty() || root_.lexically_normal() == "/" || std::filesystem::equivalent(root_, "/", error)) {
        return std::nullopt;
    }
    return underRoot("/etc/quenlith-judged-users");
}

Layout Layout::withTrustAnchors(std::filesystem::path file) const {
    Layout layout = *this;
    layout.trustAnchors_ = std::move(file);
    return layout;
}

std::filesystem::path Layout::tool(std::string_view canonicalToolPath) const {
    std::filesystem::path canonical(canonicalToolPath);
    const std::string name = canonical.filename().string();
    for (auto standIn : kStandInTools) {
        if (name == standIn) {
            return toolDirectory_ / name;
        }
    }
    return canonical;
}

} // namespace quenlith::platform::layout
