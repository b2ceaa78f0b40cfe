#include "policy_identity/policy_product_group.hpp"

#include <grp.h>

#include <cerrno>
#include <vector>

#include "policy_identity/policy_product_locations.hpp"

namespace quenlith::policyd::PolicyProductGroup {

std::optional<gid_t> lookup(const platform::layout::Layout& layout) {
    const std::string wanted = name(layout);
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* found = nullptr;
    int error = 0;
    while ((error = ::getgrnam_r(wanted.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < 1048576) {
        buffer.resize(buffer.size() * 4);
    }
    if (error != 0 || found == nullptr || found->gr_gid == 0) {
        return std::nullopt;
    }
    if (found->gr_mem != nullptr && found->gr_mem[0] != nullptr) {
        return std::nullopt;
    }
    return found->gr_gid;
}

bool isInstalledProgram(const struct stat& status, std::optional<gid_t> group) {
    return group && S_ISREG(status.st_mode) && status.st_uid == 0 && status.st_gid == *group &&
           status.st_nlink == 1 && (status.st_mode & 07777) == PolicyProductLocations::executeOnlyMode;
}

} // namespace quenlith::policyd::PolicyProductGroup
