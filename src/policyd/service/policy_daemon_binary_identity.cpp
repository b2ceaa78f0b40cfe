/*
 * Hashes a file in pieces of up to 64 KiB, so memory use does not grow with its size, and turns
 * the digest into hex text.
 */
#include "policyd/service/policy_daemon_binary_identity.hpp"

#include <fcntl.h>

#include "platform/crypto/hex.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/fs/io.hpp"
#include "platform/fs/unique_fd.hpp"

namespace quenlith::policyd::PolicyDaemonBinaryIdentity {

std::string sha256(const std::filesystem::path& path) {
    // Followed when it is a link: "/proc/self/exe" is one.
    const platform::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::string(unknown);
    }
    platform::crypto::Sha256 hash;
    char buffer[65536];
    for (;;) {
        const auto got = platform::fs::readSome(fd.get(), buffer, sizeof buffer);
        if (!got) {
            // A failed read drops the hash of what came before, so a partial digest is never
            // returned.
            return std::string(unknown);
        }
        // A read of zero bytes is the end of the file; an empty file therefore gets a real digest,
        // not `unknown`.
        if (*got == 0) {
            break;
        }
        hash.update(buffer, *got);
    }
    const auto digest = hash.finish();
    return platform::crypto::hexLower(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

} // namespace quenlith::policyd::PolicyDaemonBinaryIdentity
