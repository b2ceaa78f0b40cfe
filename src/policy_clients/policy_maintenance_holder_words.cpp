/*
 * Builds the sentence part that tells who holds the maintenance. The lease's kind, and for product
 * leases its scope, gives the noun phrase; without one there are no words at all. The user and the
 * start time are then added independently, each only when known, with the user's name looked up in
 * this machine's account database.
 */
#include "policy_clients/policy_maintenance_holder_words.hpp"

#include <pwd.h>

#include <ctime>
#include <vector>

#include "policy_shared/protocol/policy_maintenance_lease.hpp"

namespace quenlith::clients {

namespace {

// What the lease is for; none for a kind or scope this build does not know.
std::optional<std::string> maintenanceInWords(const policy::PolicyMaintenanceHolderV1& holder) {
    using Kind = policy::PolicyMaintenanceKind;
    using Scope = policy::PolicyProductScope;
    // The kind arrives as text, so a newer daemon may send one that does not parse here.
    const auto kind = policy::fromString<Kind>(holder.kind);
    if (!kind) {
        return std::nullopt;
    }
    switch (*kind) {
    case Kind::dataRemove: return "the removal of Quenlith's saved data";
    case Kind::appUpdate: return "an update of the Quenlith application";
    case Kind::serviceUpdate: return "an update of Guardian";
    case Kind::serviceRemove: return "a removal of Guardian";
    case Kind::corruptStateRepair: return "a repair of Guardian's stored state";
    // A product lease covers installing as well as removing, so its kind alone does not settle the
    // words and the scope decides below.
    case Kind::productUpdate: break;
    }
    if (!holder.scope) {
        return "an installation of Quenlith"; // a product lease from before scopes
    }
    const auto scope = policy::fromString<Scope>(*holder.scope);
    if (!scope) {
        return std::nullopt;
    }
    switch (*scope) {
    case Scope::productUpdate: return "an installation of Quenlith";
    case Scope::guardianRemove: return "a removal of Guardian";
    case Scope::productRemove: return "a removal of Quenlith";
    case Scope::productErase: return "a removal of Quenlith with all its data";
    }
    return std::nullopt;
}

// The login name of `uid` on this machine; none when it has none.
std::optional<std::string> loginName(std::uint32_t uid) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* account = nullptr;
    // A return of 0 with a null account means that no entry was found, so both are tested. The
    // name points into the local buffer and must be copied before returning. A failed lookup, such
    // as an entry too large for the buffer, also gives none, and callers fall back to the uid.
    if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &account) == 0 &&
        account != nullptr && account->pw_name != nullptr && account->pw_name[0] != '\0') {
        return std::string(account->pw_name);
    }
    return std::nullopt;
}

// The login name of `uid` on this machine, or "the user with uid N" when it has none.
std::string holderUserInWords(std::uint32_t uid) {
    return loginName(uid).value_or("the user with uid " + std::to_string(uid));
}

// "2026-12-16 21:40 UTC"; none for a time the calendar functions cannot take.
std::optional<std::string> holderStartInWords(std::uint64_t utcMS) {
    // Milliseconds are cut to whole seconds: 59999 becomes 59, which prints as 1970-01-01 00:00
    // UTC.
    const auto seconds = static_cast<std::time_t>(utcMS / 1000);
    std::tm parts{};
    if (::gmtime_r(&seconds, &parts) == nullptr) {
        return std::nullopt;
    }
    char text[64];
    // A result of 0 means the text did not fit, and the buffer's content is then not usable.
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts) == 0) {
        return std::nullopt;
    }
    return std::string(text);
}

} // namespace

std::optional<std::string> maintenanceHolderInWords(const policy::PolicyMaintenanceHolderV1& holder) {
    auto words = maintenanceInWords(holder);
    if (!words) {
        return std::nullopt;
    }
    // A start that cannot be formatted is treated like one that was not given.
    const auto since = holder.sinceUTCMS ? holderStartInWords(*holder.sinceUTCMS) : std::nullopt;
    // Written once for both parts, so either may stand alone: ", started by alice" or ", started
    // at 2026-12-16 21:40 UTC". With neither, the phrase stays bare.
    if (holder.uid || since) {
        *words += ", started";
    }
    if (holder.uid) {
        *words += " by " + holderUserInWords(*holder.uid);
    }
    if (since) {
        *words += " at " + *since;
    }
    return words;
}

std::optional<std::string> maintenanceHolderInWords(const policy::PolicyStatusResponseV1& status) {
    if (!status.maintenanceHolder()) {
        return std::nullopt;
    }
    return maintenanceHolderInWords(*status.maintenanceHolder());
}

std::string userInWords(std::uint32_t uid) {
    const auto name = loginName(uid);
    return name ? *name + " (uid " + std::to_string(uid) + ")" : "the user with uid " + std::to_string(uid);
}

} // namespace quenlith::clients
