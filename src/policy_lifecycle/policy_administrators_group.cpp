/*
 * Looks the group up by name with getgrnam_r and gives no value both when the group is missing and
 * when the lookup fails.
 */
#include "policy_lifecycle/policy_administrators_group.hpp"

#include <grp.h>

#include <cerrno>
#include <string>
#include <vector>

namespace quenlith::lifecycle {

std::optional<gid_t> administratorsGroup() {
    const std::string name(administratorsGroupName);
    std::vector<char> buffer(16384);
    for (;;) {
        group entry{};
        group* result = nullptr;
        const int rc = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result);
        // The buffer doubles from 16384 to at most 1048576 bytes; ERANGE at that size ends as no
        // value.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr) {
            return std::nullopt;
        }
        return result->gr_gid;
    }
}

} // namespace quenlith::lifecycle
