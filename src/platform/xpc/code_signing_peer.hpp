#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/codesign/file_digest_cache.hpp"

#include "platform/layout/layout.hpp"
#include "platform/xpc/peer.hpp"
#include "platform/xpc/peer_trust.hpp"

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

// The sealed check (PeerTrust::verify) of a peer that must run the product's program
// `signingIdentifier`: Guardian, through `voucher`, verifies the process and that its running code meets
// the product's requirement of that identifier under strict validation, which is the code check of
// codeSigningPeerVerifier with that requirement; the answer is where the code lives. No voucher, or
// no answer, refuses the peer.
PeerCodeCheck vouchedCheck(PeerVoucher voucher, std::string signingIdentifier);

// `voucher`, asked once per process: Guardian's answer for a process (pid and start identity, so a
// reused pid is another process) and program is kept, at most `capacity` of them, so that a peer that
// opens a connection per request costs one question, not one per connection. What the answer rests
// on still holds on every connection: the peer trust holds a vouched peer to being the same process,
// alive and not dumpable (a process that execs anything but the product's own programs becomes
// dumpable and is read again). Refusals are not kept.
PeerVoucher rememberingVoucher(PeerVoucher voucher, std::size_t capacity = 64);

} // namespace quenlith::platform::xpc
