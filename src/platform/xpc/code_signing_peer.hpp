#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/codesign/file_digest_cache.hpp"

#include "platform/layout/layout.hpp"
#include "platform/xpc/peer.hpp"

namespace quenlith::platform::xpc {

// The peer verifier of the code-signing stand-in: the peer's running code (its image through
// /proc/<pid>/exe, strictly validated) must satisfy the requirement, and the process checked must be
// the connection's (the same start identity).
//
// An unprivileged process may not read the image of a root process. For that case only, when the
// peer runs as root, `installedExecutable` (the service's installed program, already mapped through
// the Layout) is checked on disk instead: a root-owned socket folder and a root peer already mean
// that only root could serve there.
//
// The digests of the files checked are kept in `digests` (none: the process-wide cache), so a peer
// whose program and bundle have not changed is checked without reading them again; a file that was
// written, replaced or had its mode changed is read afresh.
PeerVerifier codeSigningPeerVerifier(layout::Layout layout,
                                     std::optional<std::filesystem::path> installedExecutable = std::nullopt,
                                     std::shared_ptr<codesign::FileDigestCache> digests = nullptr);

} // namespace quenlith::platform::xpc
