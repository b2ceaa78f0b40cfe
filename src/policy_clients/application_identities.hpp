#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/layout/layout.hpp"
#include "neighbours/browser_coordinator_interface.hpp"
#include "neighbours/llama_engine_interface.hpp"
#include "policy_clients/policy_client_error.hpp"
#include "policy_shared/domain/policy_process_identity.hpp"
#include "policy_shared/protocol/policy_value_messages.hpp"

namespace quenlith::clients {

// Turns application names into the process identities the daemon enforces, as the daemon's own
// resolver would observe those programs running. A name is looked up with findAppBundle; then:
// - signed code (the code-signing stand-in, signature only, gives a signing identifier and a team):
//   our bundles, and the browsers the stand-in vouches for (a browser's desktop entry stands for the
//   installed browser program): bundle identifier, team, signing identifier and the designated
//   requirement `identifier "<id>" and anchor apple generic and certificate leaf[subject.OU] = "<team>"`;
// - anything else: the SHA-256 of the main executable. A main executable that is a "#!" script is
//   refused: the process that runs it is the interpreter, so its digest would never match.
class PolicyApplicationIdentities {
public:
    PolicyApplicationIdentities(platform::layout::Layout layout, uid_t uid);

    // The identities of `names`, without duplicates, in ascending canonicalSortKey order. The first
    // name that cannot be identified ends the call with invalidIdentity (the name, or the executable's
    // path when it cannot be read).
    std::expected<std::vector<policy::PolicyProcessIdentity>, PolicyClientError> identities(
        const std::vector<std::string>& names) const;

    std::expected<policy::PolicyProcessIdentity, PolicyClientError> identity(std::string_view name) const;

private:
    std::expected<policy::PolicyProcessIdentity, PolicyClientError> bundleIdentity(const std::filesystem::path& bundle,
                                                                                   std::string_view name) const;
    std::expected<policy::PolicyProcessIdentity, PolicyClientError> programIdentity(
        const std::filesystem::path& program, std::string_view bundleIdentifier, std::string_view name) const;

    platform::layout::Layout layout_;
    uid_t uid_;
};

// SHA-256 (lowercase hexadecimal) of the executable at `path`: opened without following a final link
// and without blocking (a FIFO cannot stall it), it must be a regular file, read in 64 KiB chunks.
// Any failure is invalidIdentity carrying the path.
std::expected<std::string, PolicyClientError> sha256Executable(const std::filesystem::path& path);

struct FileDigest {
    std::int64_t bytes = 0;
    std::string sha256;
    friend bool operator==(const FileDigest&, const FileDigest&) = default;
};

// The byte count and SHA-256 of a bounded, stable regular file: not a link, one hard link, owned by
// `owner`, writable by nobody else, 1 to `maximumBytes` bytes, streamed in 1 MiB chunks, and neither
// grown, shrunk nor replaced while read. Any failure is `unavailable`.
std::expected<FileDigest, PolicyClientError> sha256File(const std::filesystem::path& path, std::int64_t maximumBytes,
                                                        uid_t owner);

// The health entries of the running browsers: one per evidence of the coordinator, ready only when the
// evidence is ready and the local model is ready. No coordinator: no running browser; no engine: the
// model is not ready.
std::vector<policy::PolicyBrowserHealthEntryV1> runningBrowserEntries(const std::shared_ptr<neighbours::BrowserCoordinatorInterface>& browsers,
                                                                      const std::shared_ptr<neighbours::LlamaEngineInterface>& engine);

} // namespace quenlith::clients
