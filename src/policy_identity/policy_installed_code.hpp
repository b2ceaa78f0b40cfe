#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/layout/layout.hpp"
#include "platform/xpc/peer.hpp"

namespace quenlith::policyd {

// The installed code of a program the user runs (the application, the runtime agent, the native host,
// the update helper), checked by root on behalf of that user, who may not read those programs: they are
// installed execute-only so that exec makes them non-dumpable.
namespace PolicyInstalledCode {

// Why a check refused; the names are those of the peer checks' refusals where they mean the same.
inline constexpr std::string_view unknownProgram = "unknown_program";
inline constexpr std::string_view unsafeInstallation = "unsafe_installation";
inline constexpr std::string_view code = "code";

// The longest requirement text a check takes.
inline constexpr std::size_t maximumRequirementBytes = 4096;

// Where the installed code of `signingIdentifier` lives (canonical paths): the code (a bundle folder or
// a single executable) and its main executable. Empty for any other identifier.
struct InstalledProgram {
    std::string_view code;
    std::string_view executable;
};
InstalledProgram installedProgram(std::string_view signingIdentifier);

// The installed code of `signingIdentifier` under `layout`: its main executable a root-owned regular
// file of one link, in the product's group and of mode exactly 02711 (unsafe_installation), then the code strictly valid and meeting
// `requirement` (code). Answers what the code is, as a peer check answers what a process runs.
std::expected<platform::xpc::VouchedCode, std::string> check(const platform::layout::Layout& layout,
                                                            std::string_view signingIdentifier,
                                                            std::string_view requirement);

} // namespace PolicyInstalledCode
} // namespace quenlith::policyd
