#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/codesign/certificate.hpp"
#include "platform/layout/layout.hpp"

namespace quenlith::platform::codesign {

// The trust file (Layout::trustAnchors(), "/etc/quenlith/trust-anchors.json") as canonical JSON:
// {"anchors": [{"public_key": base64, "subject": text}, ...]}, at most 64 anchors.
//
// Nothing is trusted unless it is in that file, and the file counts only when nobody but its owner
// could have written it: the file and every folder from the layout's root down to it are owned by
// root (or by this process's own user, who can plant nothing in another user's checks), are not
// writable by group or others, and are reached without following a symbolic link. The file is a
// regular file of at most 1 MiB.
std::expected<std::vector<TrustAnchor>, std::string> loadTrustAnchors(const layout::Layout& layout);

std::string trustFileDocument(const std::vector<TrustAnchor>& anchors);
std::expected<std::vector<TrustAnchor>, std::string> parseTrustFile(std::string_view bytes);

// Writes the trust file of `layout` (folders 0755, file 0644, replaced atomically). For installers,
// the build and tests that set up their own root.
std::expected<void, std::string> installTrustAnchors(const layout::Layout& layout,
                                                     const std::vector<TrustAnchor>& anchors);

} // namespace quenlith::platform::codesign
