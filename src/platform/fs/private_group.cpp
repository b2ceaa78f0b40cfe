/*
 * Answers who belongs to a group by joining two sources: the member list of the group entry and
 * the users whose passwd entry names it as primary group. accountOf and groupOf fetch single
 * entries through withBuffer, and primaryMembersOf walks the whole user database under a lock.
 * othersIn merges both sources and takes out the account itself. A failed lookup gives no value,
 * which stays distinct from an empty list, so callers can tell "nobody" from "unknown".
 */
#include "platform/fs/private_group.hpp"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "platform/locks/checked_mutex.hpp"

namespace quenlith::platform::fs {
namespace {

constexpr std::size_t kFirstBufferBytes = 16384;
constexpr std::size_t kLargestBufferBytes = 1u << 22;

// Calls `lookup(buffer, size)` with a growing buffer while the entry does not fit.
template <class Lookup>
bool withBuffer(Lookup lookup) {
    // Tries 16384, 65536, 262144, 1048576 and 4194304 bytes; an entry that does not fit the last
    // counts as not found.
    for (std::size_t size = kFirstBufferBytes; size <= kLargestBufferBytes; size *= 4) {
        std::vector<char> buffer(size);
        const int error = lookup(buffer.data(), buffer.size());
        // Only ERANGE asks for more room; any other error ends the search at once.
        if (error != ERANGE) {
            return error == 0;
        }
    }
    return false;
}

struct Account {
    std::string name;
    gid_t primary = 0;
};

std::optional<Account> accountOf(uid_t uid) {
    Account account;
    const bool found = withBuffer([&](char* buffer, std::size_t size) {
        passwd entry{};
        passwd* result = nullptr;
        const int error = ::getpwuid_r(uid, &entry, buffer, size, &result);
        if (error == 0 && result != nullptr && result->pw_name != nullptr) {
            // The entry's strings lie in the buffer, which is gone once withBuffer returns, so the
            // name is copied here.
            account.name = result->pw_name;
            account.primary = result->pw_gid;
            return 0;
        }
        // getpwuid_r reports a missing user as success with a null result; ENOENT turns that into
        // a failure for withBuffer.
        return error == 0 ? ENOENT : error;
    });
    return found && !account.name.empty() ? std::optional<Account>(account) : std::nullopt;
}

// The names of the users whose primary group is `group`. The enumeration's position is one per
// process, so walks of it here never overlap.
std::optional<std::vector<std::string>> primaryMembersOf(gid_t group) {
    // Shared by all callers in the process, and held from setpwent to endpwent: another walk would
    // otherwise move the same position and make this one skip users.
    static platform::locks::CheckedMutex enumeration;
    platform::locks::LockGuard guard(enumeration);
    std::vector<std::string> names;
    std::vector<char> buffer(kFirstBufferBytes);
    ::setpwent();
    bool complete = false;
    while (true) {
        passwd entry{};
        passwd* result = nullptr;
        const int error = ::getpwent_r(&entry, buffer.data(), buffer.size(), &result);
        if (error == ERANGE && buffer.size() < kLargestBufferBytes) {
            buffer.resize(buffer.size() * 4); // the same entry is read again with room for it
            continue;
        }
        // The end of the database shows as ENOENT or as a null result. Only this way out marks the
        // list complete.
        if (error == ENOENT || (error == 0 && result == nullptr)) {
            complete = true;
            break;
        }
        // Includes ERANGE once the buffer has reached its largest size.
        if (error != 0) {
            break;
        }
        if (result->pw_gid == group && result->pw_name != nullptr) {
            names.emplace_back(result->pw_name);
        }
    }
    ::endpwent();
    // A walk cut short may have missed members, so its partial list is dropped rather than
    // returned.
    return complete ? std::optional<std::vector<std::string>>(std::move(names)) : std::nullopt;
}

struct Group {
    std::string name;
    std::vector<std::string> members; // those the group file lists
};

std::optional<Group> groupOf(gid_t gid) {
    Group group;
    const bool read = withBuffer([&](char* buffer, std::size_t size) {
        struct group entry {};
        struct group* found = nullptr;
        const int error = ::getgrgid_r(gid, &entry, buffer, size, &found);
        // Leaves before anything is appended, so a retry with a larger buffer cannot list a member
        // twice.
        if (error != 0 || found == nullptr) {
            return error == 0 ? ENOENT : error;
        }
        group.name = found->gr_name != nullptr ? found->gr_name : "";
        for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
            group.members.emplace_back(*member);
        }
        return 0;
    });
    return read ? std::optional<Group>(std::move(group)) : std::nullopt;
}

// The users other than `account` who belong to `group` (`gid`): listed, or by their primary group.
std::optional<std::vector<std::string>> othersIn(const Account& account, const Group& group, gid_t gid) {
    auto primary = primaryMembersOf(gid);
    if (!primary) {
        return std::nullopt;
    }
    auto members = group.members;
    members.insert(members.end(), primary->begin(), primary->end());
    // unique removes only equal neighbours, so the sort must come first. Listed bob and ana with
    // primary ana and eve give ana, bob, eve; for the account eve, ana and bob remain.
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
    std::erase(members, account.name);
    return members;
}

} // namespace

std::optional<std::vector<std::string>> otherMembersOf(uid_t owner, gid_t group) {
    const auto account = accountOf(owner);
    const auto entry = groupOf(group);
    if (!account || !entry) {
        return std::nullopt;
    }
    return othersIn(*account, *entry, group);
}

std::optional<GroupMembers> membersOf(gid_t group) {
    auto entry = groupOf(group);
    auto primary = primaryMembersOf(group);
    if (!entry || !primary) {
        return std::nullopt;
    }
    // The two lists stay apart, so a user who is both listed and a primary member appears in each.
    GroupMembers members{std::move(entry->members), std::move(*primary)};
    std::sort(members.listed.begin(), members.listed.end());
    std::sort(members.primary.begin(), members.primary.end());
    return members;
}

bool isPrivateGroupOf(uid_t owner, gid_t group) {
    const auto account = accountOf(owner);
    // The single lookups come first, so the walk of the whole user database is made only for a
    // group that already matches by number and name.
    if (!account || account->primary != group) {
        return false;
    }
    const auto entry = groupOf(group);
    if (!entry || entry->name != account->name) {
        return false;
    }
    const auto others = othersIn(*account, *entry, group);
    // An unknown membership counts as not private.
    return others && others->empty();
}

} // namespace quenlith::platform::fs
