#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quenlith::clients {

// What the browser protection knows of one running browser process: its catalogue identifier, the
// process (pid and start identity), the browser profile, and whether that profile's extension is
// connected and ready.
struct BrowserHealthEvidence {
    std::string browserIdentifier;
    pid_t pid = 0;
    std::uint64_t startIdentity = 0;
    std::string profileIdentifier;
    bool ready = false;
    friend bool operator==(const BrowserHealthEvidence&, const BrowserHealthEvidence&) = default;
};

// The process's browser coordinator, as the daemon client sees it. The browser protection implements
// it; the program entries hand the real one to the clients that need it.
class BrowserCoordinator {
public:
    virtual ~BrowserCoordinator() = default;

    // Under the coordinator's lock: the digest of the adopted daemon policy while it is active for
    // exactly this session (its epoch, as lowercase UUID text) and revision; no value otherwise.
    virtual std::optional<std::string> currentPolicyDigest(const std::string& sessionID, std::int64_t revision) = 0;

    // One evidence value per running browser process.
    virtual std::vector<BrowserHealthEvidence> browserHealthSnapshot() = 0;
};

} // namespace quenlith::clients
