// The holder of an update helper's lease, kept beside the lease file so that a daemon that starts
// again can end the lease of a holder that is gone.

#include <fcntl.h>

#include <cerrno>

#include "platform/fs/at.hpp"
#include "platform/json/canonical_writer.hpp"
#include "platform/json/integers.hpp"
#include "platform/json/parse.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "policyd/session_runtime/policy_store.hpp"
#include "policyd/session_runtime/policy_store_internal.hpp"

namespace quenlith::policyd {

namespace fs = platform::fs;
using namespace store_detail;
using policy::PolicyMaintenanceLeaseHolder;
using policy::PolicyMaintenancePersistenceError;

namespace {

// The limit is inclusive: a file of 512 bytes is read, one of 513 is refused as unsafe before any
// parsing.
constexpr std::size_t kMaximumHolderBytes = 512;

// Used both to write the file and to check it in `decode`, so a change to these members also
// changes which existing files are accepted. Their number must match the count tested there.
std::expected<std::string, PolicyMaintenancePersistenceError> encode(const PolicyMaintenanceLeaseHolder& holder) {
    platform::json::Value object = platform::json::Value::object();
    object["transaction_id"] = holder.transactionID;
    object["pid"] = holder.pid;
    object["uid"] = holder.uid;
    object["start_identity"] = holder.startIdentity;
    auto bytes = platform::json::writeCanonical(object);
    if (!bytes) {
        return std::unexpected(PolicyMaintenancePersistenceError{"the lease holder cannot be written"});
    }
    return std::move(*bytes);
}

// Applied before writing and after reading, so both sides accept the same records. A pid of 1 is
// init, and zero or negative values name no single process. The uid is not restricted, so 0
// passes.
bool valid(const PolicyMaintenanceLeaseHolder& holder) {
    return policy::PolicyValidation::isCanonicalUUID(holder.transactionID) && holder.pid > 1 &&
           holder.startIdentity != 0;
}

// Exactly the record `encode` writes, byte for byte; anything else is none of ours.
std::optional<PolicyMaintenanceLeaseHolder> decode(const std::string& bytes) {
    auto value = platform::json::parseContainer(bytes);
    // Exactly four members, together with the four lookups below, rules out additional ones.
    if (!value || !value->is_object() || value->size() != 4) {
        return std::nullopt;
    }
    // Returns null for an absent key, so a missing member is noticed without adding it.
    const auto member = [&](const char* key) -> const platform::json::Value* {
        const auto found = value->find(key);
        return found == value->end() ? nullptr : &*found;
    };
    const auto* transaction = member("transaction_id");
    const auto* pid = member("pid");
    const auto* uid = member("uid");
    const auto* start = member("start_identity");
    if (!transaction || !transaction->is_string() || !pid || !uid || !start) {
        return std::nullopt;
    }
    // Each number must fit the type of its field; a pid of 2147483648, for instance, is beyond the
    // signed 32-bit range.
    const auto pidValue = platform::json::exactInteger<std::int32_t>(*pid);
    const auto uidValue = platform::json::exactInteger<std::uint32_t>(*uid);
    const auto startValue = platform::json::exactInteger<std::uint64_t>(*start);
    if (!pidValue || !uidValue || !startValue) {
        return std::nullopt;
    }
    PolicyMaintenanceLeaseHolder holder{transaction->get<std::string>(), *pidValue, *uidValue, *startValue};
    // Encoding the parsed values again and comparing catches what parsing forgives: other spacing
    // or member order gives the same values but different bytes, and is refused.
    const auto again = encode(holder);
    if (!valid(holder) || !again || *again != bytes) {
        return std::nullopt;
    }
    return holder;
}

} // namespace

std::expected<std::optional<PolicyMaintenanceLeaseHolder>, PolicyMaintenancePersistenceError>
PolicyStore::loadMaintenanceLeaseHolder() {
    // The lambda returns an empty optional both for a missing file and for an undecodable one;
    // this flag keeps the two apart.
    bool invalid = false;
    auto result = catching([&]() -> std::optional<PolicyMaintenanceLeaseHolder> {
        const Guard guard(*this, Guard::Access::read);
        const std::string name(maintenanceLeaseHolderName);
        // Non-blocking, so that a FIFO under this name cannot stall the open while the Guard is
        // held.
        auto fd = fs::openAt(guard.fd(), name, O_RDONLY | O_NONBLOCK);
        if (!fd) {
            if (fd.error() == ENOENT) {
                return std::nullopt;
            }
            fail(PolicyStoreError::unsafeFile(name));
        }
        auto holder = decode(readSecureRegularFile(fd->get(), name, kMaximumHolderBytes));
        // Reached only once the file has been read, so a missing file leaves the flag false and
        // loads as no holder.
        invalid = !holder;
        return holder;
    });
    if (!result) {
        return std::unexpected(PolicyMaintenancePersistenceError{describe(result.error())});
    }
    if (invalid) {
        return std::unexpected(PolicyMaintenancePersistenceError{"the lease holder file is not a valid record"});
    }
    return std::move(*result);
}

std::expected<void, PolicyMaintenancePersistenceError>
PolicyStore::writeMaintenanceLeaseHolder(const PolicyMaintenanceLeaseHolder& holder) {
    // Checked first, because `decode` would refuse such a record when it is loaded again.
    if (!valid(holder)) {
        return std::unexpected(PolicyMaintenancePersistenceError{"the lease holder is not a valid record"});
    }
    auto bytes = encode(holder);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    // The bytes are ready before the Guard is taken, so the locks are held only for the file
    // replacement.
    auto written = catching([&] {
        const Guard guard(*this, Guard::Access::write);
        writeSecureFile(*bytes, std::string(maintenanceLeaseHolderName), guard.fd());
    });
    // An error does not prove the old holder is still in place: if only the directory sync failed,
    // the new one has already replaced it.
    if (!written) {
        return std::unexpected(PolicyMaintenancePersistenceError{describe(written.error())});
    }
    return {};
}

} // namespace quenlith::policyd
