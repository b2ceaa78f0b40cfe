/*
 * Finds the product's group in the group database and refuses it if it is root's or if an account
 * belongs to it. check() does the asking and words each refusal; lookup() calls it and drops the
 * words. The id that comes out is what isInstalledProgram() compares a file's status with, so a
 * refused group makes that test false.
 */
#include "policy_identity/policy_product_group.hpp"

#include <grp.h>

#include <cerrno>
#include <vector>

#include "platform/fs/private_group.hpp"
#include "policy_identity/policy_product_locations.hpp"

namespace quenlith::policyd::PolicyProductGroup {

namespace {

// Three names give "a, b and c", two give "a and b", one stands alone and none gives an empty
// text.
std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    }
    return text;
}

} // namespace

std::expected<gid_t, std::string> check(const platform::layout::Layout& layout) {
    const std::string wanted = name(layout);
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* found = nullptr;
    int error = 0;
    // ERANGE means the entry with its member list did not fit. The buffer grows from 16384 to
    // 65536, 262144 and 1048576 bytes; ERANGE at the last size ends the loop with error still set,
    // which is refused below.
    while ((error = ::getgrnam_r(wanted.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < 1048576) {
        buffer.resize(buffer.size() * 4);
    }
    if (error != 0) {
        return std::unexpected("the group database cannot be read for the product's group " + wanted);
    }
    // getgrnam_r reports a missing name as 0 with a null result, so absence is told from failure
    // only here.
    if (found == nullptr) {
        return std::unexpected("the product's group " + wanted + " does not exist; install Quenlith again");
    }
    const gid_t gid = found->gr_gid;
    const std::string named = "the product's group " + wanted + " (gid " + std::to_string(gid) + ")";
    if (gid == 0) {
        return std::unexpected(named + " is root's group");
    }
    // Who belongs to it is asked of the databases themselves: a primary member is listed nowhere in the
    // group's own entry.
    const auto members = platform::fs::membersOf(gid);
    if (!members) {
        return std::unexpected("the accounts of " + named + " cannot be read");
    }
    if (members->listed.empty() && members->primary.empty()) {
        return gid;
    }
    std::string who;
    if (!members->listed.empty()) {
        who = "lists " + joined(members->listed) + " as " + (members->listed.size() == 1 ? "its member" : "its members");
    }
    if (!members->primary.empty()) {
        who += (who.empty() ? "is the primary group of " : ", and is the primary group of ") + joined(members->primary);
    }
    return std::unexpected(named + " " + who +
                           ": whoever belongs to it holds it from login on, so it vouches for none of our programs "
                           "and Guardian takes no process for ours. Take every account out of it (usermod -g GROUP "
                           "ACCOUNT for a primary group, gpasswd -d ACCOUNT " + wanted + " for a listed member)");
}

std::optional<gid_t> lookup(const platform::layout::Layout& layout) {
    const auto gid = check(layout);
    return gid ? std::optional<gid_t>(*gid) : std::nullopt;
}

bool isInstalledProgram(const struct stat& status, std::optional<gid_t> group) {
    // The mask 07777 keeps the set-ID bits in the comparison, so 0711 fails just as 02755 does.
    return group && S_ISREG(status.st_mode) && status.st_uid == 0 && status.st_gid == *group &&
           status.st_nlink == 1 && (status.st_mode & 07777) == PolicyProductLocations::executeOnlyMode;
}

} // namespace quenlith::policyd::PolicyProductGroup
