#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/xpc/keyed_archiver.hpp"

namespace quenlith::policy {

// Who holds Guardian's maintenance state, as Guardian itself recorded it when it granted or read back
// the lease: the lease's kind (and, for a product maintenance, its scope), the user it was granted to
// and, when the answering instance granted it, the wall-clock time it did. It travels beside the
// status reply's other keys, written only while a holder is known: a peer that does not know the keys
// passes over them, and a reply without them (an older Guardian, or no holder known) reads as none.
struct PolicyMaintenanceHolderV1 {
    // A PolicyMaintenanceKind string value ("data_remove", "app_update", ...); any text when decoded.
    std::string kind;
    // A PolicyProductScope string value, for a product maintenance; any text when decoded.
    std::optional<std::string> scope;
    // The user the lease was granted to.
    std::optional<std::uint32_t> uid;
    // Milliseconds since 1970 UTC when Guardian granted the lease.
    std::optional<std::uint64_t> sinceUTCMS;

    friend bool operator==(const PolicyMaintenanceHolderV1&, const PolicyMaintenanceHolderV1&) = default;
};

namespace PolicyMaintenanceHolderCoding {

// Writes the holder's keys; nothing for none.
void encode(platform::xpc::KeyedArchiver& coder, const std::optional<PolicyMaintenanceHolderV1>& holder);

// The holder, when its kind is a text within the coding's bound; a uid outside 32 unsigned bits, a
// negative time, or a value of another kind is read as not said.
std::optional<PolicyMaintenanceHolderV1> decode(const platform::xpc::KeyedUnarchiver& coder);

} // namespace PolicyMaintenanceHolderCoding
} // namespace quenlith::policy
