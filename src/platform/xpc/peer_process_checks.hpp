#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/xpc/peer.hpp"
#include "platform/xpc/peer_trust.hpp"

namespace quenlith::platform::xpc {

// The checks that no code can have been injected into a peer process (PeerTrust::verify runs them,
// the first before the code check, the second with the code check's answer). `peer` must be
// identified. What cannot be read refuses the peer (unreadable), except for a root peer.
//
// checkPeerProcess:
//  - It shares this process's pid and user namespaces: the credentials of its bytes then cannot be
//    forged within a namespace of its own, and every path it shows means what it means here.
//  - No thread of it is traced (checkNoThreadTraced).
//  - Its environment holds no loader variable (loaderVariableProblem) unless every path the variable names
//    is root-closed (isRootClosedPath); a browser's launcher may point LD_LIBRARY_PATH at its own
//    root-owned folder.
std::expected<void, PeerTrustError> checkPeerProcess(const Peer& peer);
// checkPeerMappings: every file it maps executable is its running image, lies inside `ownCode` (its
// verified bundle folder), or is platform code: a root-owned file under /usr or /bin whose folders are
// root-owned and writable by nobody else. A platform file deleted since it was mapped (a package
// upgrade) still counts when its folder is such a folder.
std::expected<void, PeerTrustError> checkPeerMappings(const Peer& peer, const std::filesystem::path& ownCode);

// ---- The parts, on the text the kernel gives ----------------------------------------------------------

// The first problem with the loader variables of `environment` (NUL-separated "NAME=value" entries, as
// /proc/<pid>/environ holds them): "NAME" and why, or no value when every one is acceptable. A path
// must be absolute, hold no "$" (the loader would expand it), and satisfy `acceptPath`; an empty entry
// within a list stands for the current folder and is refused; an empty value names nothing.
std::optional<std::string> loaderVariableProblem(std::string_view environment,
                                                 const std::function<bool(const std::filesystem::path&)>& acceptPath);

// The first executable file mapping of `maps` (the text of /proc/<pid>/maps) whose path `allowed`
// does not accept; anonymous and special mappings ("[vdso]", ...) are not files. The path is passed as
// the kernel prints it, " (deleted)" included.
std::optional<std::string> foreignExecutableMapping(std::string_view maps,
                                                    const std::function<bool(std::string_view path)>& allowed);

// `path` (absolute) and everything it leads to is root's alone: every component as written and of its
// resolved form is, by the one rule for code (platform/fs/roots_own_code.hpp).
bool isRootClosedPath(const std::filesystem::path& path);

} // namespace quenlith::platform::xpc
