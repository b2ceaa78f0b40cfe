#pragma once

#include <array>
#include <string_view>

namespace quenlith::lifecycle {

// The installed paths the lifecycle declarations name, in the product's own (canonical) form; they
// are compared as text and never opened as they stand.
namespace PolicyLifecycleInventories {

// The daemon's installed paths, in this order: the removal declaration's "removal_inventory" and the
// product removal declaration's "guardian_inventory". "{controller_uid}" stands as written.
inline constexpr std::array<std::string_view, 7> guardian{
    "/Library/PrivilegedHelperTools/com.quenlith.policyd",
    "/Library/LaunchDaemons/com.quenlith.policyd.plist",
    "/Library/Application Support/Quenlith/Policy.json",
    "/Library/Application Support/Quenlith/Policy.mirror.json",
    "/Library/Application Support/Quenlith/.maintenance-lease.json",
    "/Library/Application Support/Quenlith/.service-transaction",
    "/Library/Application Support/Quenlith Status/{controller_uid}/session.json",
};

// The product's installed paths: the application and the runtime agent, then the guardian inventory,
// then what the product installs on Linux besides (the tool stand-ins and the trust anchors).
inline constexpr std::array<std::string_view, 11> product{
    "/Applications/Quenlith.app",
    "/Library/Application Support/Quenlith Runtime/QuenlithRuntime.app",
    guardian[0],
    guardian[1],
    guardian[2],
    guardian[3],
    guardian[4],
    guardian[5],
    guardian[6],
    "/usr/lib/quenlith/tools",
    "/etc/quenlith/trust-anchors.json",
};

} // namespace PolicyLifecycleInventories
} // namespace quenlith::lifecycle
