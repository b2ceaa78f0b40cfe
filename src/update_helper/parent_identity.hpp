#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/layout/layout.hpp"
#include "platform/xpc/peer.hpp"
#include "update_helper/apply_failure.hpp"

namespace quenlith::update_helper {

// The process that asked for the work, captured once: its id, user and start time (the boot-clock
// start identity split into seconds and microseconds). Equal records name one process; the start
// time tells a reused process id apart.
struct ParentIdentity {
    std::int32_t pid = 0;
    std::uint32_t uid = 0;
    std::uint64_t startSeconds = 0;
    std::uint64_t startMicroseconds = 0;
    friend bool operator==(const ParentIdentity&, const ParentIdentity&) = default;
};

// The installed application's signing identifier and program, by its canonical path (the Layout maps it).
inline constexpr std::string_view applicationIdentifier = "com.quenlith.app";
inline constexpr std::string_view installedApplicationProgram = "/Applications/Quenlith.app/Contents/MacOS/Quenlith";

// The record of `pid` as the kernel has it now; none when the process is gone or unreadable.
std::optional<ParentIdentity> readProcessIdentity(std::int32_t pid);

// `pid` must be a process of `uid` running the installed application's program from its installed
// path (an image whose path was replaced or removed is refused); otherwise "update request did not
// originate from the installed application". The application is not dumpable, so this process may not
// read its image: `voucher` (Guardian) reads it instead, and also checks that the process runs the
// application's signed code, untraced, without injected code; without a voucher it is refused.
HelperResult<ParentIdentity> inspectParent(std::int32_t pid, std::uint32_t uid, const platform::layout::Layout& layout,
                                           const platform::xpc::PeerVoucher& voucher = {});

// True while the recorded process still exists unchanged (same user and start time).
bool parentIsAlive(const ParentIdentity& parent);

} // namespace quenlith::update_helper
