#include "policy_lifecycle/policy_product_group_steps.hpp"

#include <grp.h>

#include <chrono>
#include <vector>

#include "policy_identity/policy_product_group.hpp"
#include "policy_identity/policy_removal_helper_stage.hpp"
#include "policy_lifecycle/policy_lifecycle_processes.hpp"

namespace quenlith::lifecycle::PolicyProductGroupSteps {
namespace {

namespace group = policyd::PolicyProductGroup;

constexpr std::string_view groupAddTool = "/usr/sbin/groupadd";
constexpr std::string_view groupDeleteTool = "/usr/sbin/groupdel";

bool named(const platform::layout::Layout& layout) {
    std::vector<char> buffer(65536);
    struct group entry {};
    struct group* found = nullptr;
    return ::getgrnam_r(group::name(layout).c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
           found != nullptr;
}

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
    // The group database is locked while another tool changes it: a few tries.
    int status = 0;
    for (int attempt = 0; attempt < 5 && !named(layout); ++attempt) {
        status = PolicyLifecycleProcesses::runCommand(std::string(groupAddTool), {"--system", group::name(layout)}, layout, limits());
    }
    const auto gid = group::lookup(layout);
    if (!gid) {
        raiseUnsafe("the group " + group::name(layout) + " cannot be made (groupadd ended with " +
                    std::to_string(status) + ")");
    }
    return *gid;
}

void remove(const platform::layout::Layout& layout) {
    // Every update helper copy Guardian staged for a removal goes first: one left behind would keep the
    // group's freed id for whatever group is given it next.
    if (!policyd::PolicyRemovalHelperStage::clear(layout)) {
        raiseUnsafe("the update helper copies of removals cannot be taken away");
    }
    if (!named(layout)) {
        return;
    }
    int status = 0;
    for (int attempt = 0; attempt < 5 && named(layout); ++attempt) {
        status = PolicyLifecycleProcesses::runCommand(std::string(groupDeleteTool), {group::name(layout)}, layout, limits());
    }
    if (named(layout)) {
        raiseUnsafe("the group " + group::name(layout) + " cannot be removed (groupdel ended with " +
                    std::to_string(status) + ")");
    }
}

} // namespace quenlith::lifecycle::PolicyProductGroupSteps
