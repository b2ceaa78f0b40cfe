#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quenlith::platform::layout {

class ProcessStart;

// Where every location of the system lives on this machine. The product's own code names places by
// their canonical (product) paths, "/Library/Application Support/Quenlith/Policy.json" or
// "~/Library/Application Support/Quenlith"; the Layout maps the parent folders to their Linux
// counterparts, keeps every name below them, and puts everything under one root prefix so tests and
// the demo run inside a temporary folder.
class Layout {
public:
    // Root "/" and tools in the default tool folder.
    Layout();
    // An explicit root prefix (absolute) and, optionally, the folder holding the stand-in tools.
    explicit Layout(std::filesystem::path root, std::optional<std::filesystem::path> toolDirectory = std::nullopt);

    // This process's Layout (forStart with the kernel's answers). A secure start's is read once, at the
    // first call, and kept: it stays the one its installed place gave after an update moved or replaced
    // the program. A secure start that no installed place explains ends the process at once, saying
    // why on its standard error: nothing it could use instead would be the machine's.
    static Layout fromEnvironment();

    // The Layout of a process that started as `start` says. A secure start (a set-ID program) takes
    // nothing from its environment, which its starter chose: its root is the one its program is
    // installed under (rootOfInstalledProgram) and its tool folder that root's default; it fails when
    // its program lies anywhere else. Any other start takes QUENLITH_ROOT (default "/") and
    // QUENLITH_TOOL_DIR (default "<root>/usr/lib/quenlith/tools") when it may trust them
    // (environmentTrusted, with its parent process as the caller), and the fixed locations otherwise.
    static std::expected<Layout, std::string> forStart(const ProcessStart& start);

    // Whether a process whose start was not a secure one may take its root prefix and tool folder from
    // its environment: a value never crosses from a process that is not root into one that is. A
    // process that is not root steers only itself; one running as root takes them only when it is root
    // for real (not through a set-id bit) and its caller (the parent process; none when it cannot be
    // read) runs as root too.
    static bool environmentTrusted(uid_t effective, uid_t real, std::optional<uid_t> callerEffective);

    const std::filesystem::path& root() const { return root_; }

    // Maps an absolute canonical path to this machine's path under the root. Paths outside the mapped
    // parents keep their shape and are simply put under the root.
    std::filesystem::path resolve(std::string_view canonicalPath) const;

    // Maps a "~/..." canonical path for the user `uid`. The home folder comes from the password
    // database, never from the environment, so a root process computes it for any user.
    std::expected<std::filesystem::path, std::string> resolveForUser(uid_t uid, std::string_view canonicalPath) const;

    // The home folder of `uid` under the root (from the password database), resolved to its real path
    // when it exists.
    std::expected<std::filesystem::path, std::string> homeOf(uid_t uid) const;

    // Unix socket of a system-wide service name ("com.quenlith.policyd").
    std::filesystem::path serviceSocket(std::string_view serviceName) const;
    // Unix socket of a per-user service name ("com.quenlith.runtime").
    std::filesystem::path userServiceSocket(uid_t uid, std::string_view serviceName) const;
    // Folder of the per-user service sockets of `uid`.
    std::filesystem::path userServiceFolder(uid_t uid) const;

    // The root-owned file of code-signing trust anchors.
    std::filesystem::path trustAnchors() const;
    // The same Layout checking code signatures against the anchors of `file` instead: for the first
    // installation of a package on a machine that trusts no anchors yet, the anchors the package's
    // sealed manifest vouches for. Nothing is ever installed at `file`.
    Layout withTrustAnchors(std::filesystem::path file) const;

    // The file that narrows the daemon's judgement to the users it lists: only a machine laid out under
    // another root than "/" has one (a test's temporary root, which only root can choose), so that tests
    // running beside each other never judge each other's programs. None at "/": the installed product
    // judges every user's programs, and nothing a user or an administrator writes can narrow that.
    std::optional<std::filesystem::path> judgedUsersScope() const;

    // Absolute path of the program serving a command-line tool named by its canonical path
    // ("/bin/launchctl"). Tools that exist on Linux stay where the system keeps them; tools that
    // exist only on the product's original platform are served by our stand-ins in the tool folder.
    std::filesystem::path tool(std::string_view canonicalToolPath) const;

    const std::filesystem::path& toolDirectory() const { return toolDirectory_; }

    friend bool operator==(const Layout&, const Layout&) = default;

private:
    std::filesystem::path root_;
    std::filesystem::path toolDirectory_;
    std::optional<std::filesystem::path> trustAnchors_;
    std::filesystem::path underRoot(std::string_view linuxPath) const;
    // The environment's root and tool folder when environmentTrusted, otherwise the fixed ones.
    static Layout fromTrustedEnvironment();
};

// Maps a canonical absolute path to its Linux path (without the root prefix). Exposed for tests and
// for code that must compare canonical and Linux forms.
std::string mapCanonicalPath(std::string_view canonicalPath);

// Maps a "~/..." canonical path to its Linux form relative to the home folder ("~/Library/Application
// Support/Quenlith" to ".local/share/Quenlith", "~" to ""); none for a path that is not home-relative.
std::optional<std::string> mapHomeRelativePath(std::string_view canonicalPath);

} // namespace quenlith::platform::layout
