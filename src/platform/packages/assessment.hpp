#pragma once

#include <filesystem>
#include <string>

#include "platform/layout/layout.hpp"

namespace quenlith::platform::packages {

// What the system's assessment of a package or of code found, in the words of its report.
struct Assessment {
    bool accepted = false;
    std::string source; // "Developer ID" when accepted, else why not
    std::string origin; // the signer ("Developer ID Installer: Name (TEAM)"), when known
    friend bool operator==(const Assessment&, const Assessment&) = default;
};

// Installation: the package at `package` carries a valid signature of a Developer ID Installer
// certificate certified by a trust anchor of the layout's trust file, over exactly its archive bytes.
Assessment assessInstallation(const layout::Layout& layout, const std::filesystem::path& package);

// Execution: the code at `code` (a bundle, or its main executable) is signed with a Developer ID
// Application certificate certified by a trust anchor, with a signing time, is strictly valid, nested
// code included, and carries a stapled notarisation ticket for its current cdhash signed by a trust
// anchor (CodeSigning::stapledTicket). A single executable has no place for a ticket and is rejected.
Assessment assessExecution(const layout::Layout& layout, const std::filesystem::path& code);

} // namespace quenlith::platform::packages
