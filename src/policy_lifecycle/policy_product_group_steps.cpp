#include "policy_lifecycle/policy_product_group_steps.hpp"

#include <grp.h>

#include <chrono>

#include "policy_identity/policy_product_group.hpp"
#include "policy_lifecycle/policy_lifecycle_processes.hpp"

namespace quenlith::lifecycle::PolicyProductGroupSteps {
namespace {

namespace group = policyd::PolicyProductGroup;

constexpr std::string_view groupAddTool = "/usr/sbin/groupadd";
constexpr std::string_view groupDeleteTool = "/usr/sbin/groupdel";

bool named(const platform::layout::Layout& layout) { return ::getgrnam(group::name(layout).c_str()) != nullptr; }

PolicyCommandLimits limits() {
    PolicyCommandLimits limits;
    limits.timeLimit = std::chrono::seconds(60);
    return limits;
}

} // namespace

gid_t ensure(const platform::layout::Layout& layout) {
    if (const auto gid = group::lookup(layout)) {
        return *gid;
    }
    if (named(layout)) {
        raiseUnsafe("the group " + group::name(layout) + " has members or is root's");
    }
    const int status = runCommand(std::string(groupAddTool), {"--system", group::name(layout)}, layout, limits());
    const auto gid = group::lookup(layout);
    if (!gid) {
        raiseUnsafe("the group " + group::name(layout) + " cannot be made (groupadd ended with " +
                    std::to_string(status) + ")");
    }
    return *gid;
}

void remove(const platform::layout::Layout& layout) {
    if (!named(layout)) {
        return;
    }
    const int status = runCommand(std::string(groupDeleteTool), {group::name(layout)}, layout, limits());
    if (named(layout)) {
        raiseUnsafe("the group " + group::name(layout) + " cannot be removed (groupdel ended with " +
                    std::to_string(status) + ")");
    }
}

} // namespace quenlith::lifecycle::PolicyProductGroupSteps
