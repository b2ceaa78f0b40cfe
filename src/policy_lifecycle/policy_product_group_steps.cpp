#include "policy_lifecycle/policy_product_group_steps.hpp"

#include <grp.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/fs/private_group.hpp"
#include "policy_identity/policy_product_group.hpp"
#include "policy_identity/policy_removal_helper_stage.hpp"
#include "policy_lifecycle/policy_lifecycle_processes.hpp"
#include "policy_lifecycle/policy_platform_files.hpp"
#include "policy_lifecycle/policy_product_group_record.hpp"
#include "policy_lifecycle/policy_service_paths.hpp"

namespace quenlith::lifecycle::PolicyProductGroupSteps {
namespace {

namespace group = policyd::PolicyProductGroup;
namespace records = PolicyProductGroupRecords;

constexpr std::string_view groupAddTool = "/usr/sbin/groupadd";
constexpr std::string_view groupDeleteTool = "/usr/sbin/groupdel";
// What the group tools answer while another program holds the group files' lock.
constexpr int groupFilesBusy = 10;

PolicyCommandLimits limits() {
    PolicyCommandLimits limits;
    limits.timeLimit = std::chrono::seconds(60);
    return limits;
}

// The group tool's status, tried again a few times while the group files are locked by another tool.
int runGroupTool(const platform::layout::Layout& layout, std::string_view tool, const std::vector<std::string>& arguments) {
    int status = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
        status = PolicyLifecycleProcesses::runCommand(std::string(tool), arguments, layout, limits());
        if (status != groupFilesBusy) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return status;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    }
    return text;
}

// Who belongs to the group, in words.
std::string belonging(const FoundGroup& found) {
    if (found.listed.empty() && found.primary.empty()) {
        return "it has no members and is no account's primary group";
    }
    std::string words;
    if (!found.listed.empty()) {
        words = (found.listed.size() == 1 ? "its member is " : "its members are ") + joined(found.listed);
    }
    if (!found.primary.empty()) {
        words += (words.empty() ? "it is the primary group of " : ", and it is the primary group of ") +
                 joined(found.primary);
    }
    return words;
}

// What moves the group's accounts out of it, when it has any.
std::string accountsAdvice(const FoundGroup& found) {
    std::string advice;
    if (!found.primary.empty()) {
        advice += " give " + joined(found.primary) + " another primary group (usermod -g GROUP ACCOUNT)";
    }
    if (!found.listed.empty()) {
        advice += std::string(advice.empty() ? " " : " and ") + "take " + joined(found.listed) +
                  " out of it (gpasswd -d ACCOUNT " + found.name + ")";
    }
    return advice;
}

// Whether `found` is the group `record` says the product made.
bool isRecorded(const FoundGroup& found, const std::optional<PolicyProductGroupRecord>& record) {
    return record && record->name == found.name && (!record->gid || *record->gid == found.gid);
}

// Whether the product is known to be installed here: Guardian is; or, for a removal of the product
// (`removal`), the trust anchors are, which a removal takes away last of all, so that a removal an
// earlier build began and that stopped after Guardian went still shows the product was there. The
// anchors alone say nothing to an installation: a first one of an earlier build may have left them.
// What cannot be examined is not there.
bool productInstalledHere(const platform::layout::Layout& layout, bool removal) {
    if (PolicyServicePaths::production(layout).guardianInstalled()) {
        return true;
    }
    if (!removal) {
        return false;
    }
    struct stat st {};
    const auto anchors = PolicyPlatformFiles::installedPath(layout, PolicyPlatformFiles::trustAnchorsName);
    return ::lstat(anchors.c_str(), &st) == 0;
}

// The record of the product's group: the one the installer wrote or, where an earlier build that kept
// none installed the product, the group that build made. That build made its group whenever it
// installed the product, kept it while the product was there and took none with a listed member nor
// root's; so where that build's product is (productInstalledHere) and no record is, a group of the
// product's name that no account belongs to (listed or as its primary group) and that is not root's is
// that build's. No other group without a record is ever the product's.
std::optional<PolicyProductGroupRecord> ownRecord(const platform::layout::Layout& layout, const FoundGroup& found,
                                                  const std::optional<PolicyProductGroupRecord>& stored,
                                                  bool removal = false) {
    if (stored || found.gid == 0 || !found.listed.empty() || !found.primary.empty() ||
        !productInstalledHere(layout, removal)) {
        return stored;
    }
    return PolicyProductGroupRecord{found.name, found.gid};
}

// Why `found` cannot be the product's group; none when it can.
std::optional<std::string> refusal(const FoundGroup& found, const std::optional<PolicyProductGroupRecord>& record) {
    if (!isRecorded(found, record)) {
        const auto advice = accountsAdvice(found);
        return "A group named " + found.name + " (gid " + std::to_string(found.gid) +
               ") is already on this machine, and Quenlith did not make it: " + belonging(found) +
               ". Quenlith makes that group for its own programs alone and never takes over a group it finds. "
               "Remove that group (groupdel " + found.name + ") or rename it (groupmod --new-name NEW-NAME " +
               found.name + ")" + (advice.empty() ? "" : " after you" + advice) +
               ", then run the installer again. Nothing was changed.";
    }
    if (!found.listed.empty() || !found.primary.empty()) {
        return "The group " + found.name + " (gid " + std::to_string(found.gid) +
               ") that Quenlith made for its programs has gained members: " + belonging(found) +
               ". A member holds it from login on, so Quenlith could not tell its own programs from that account's. "
               "To go on," + accountsAdvice(found) + ", then run the installer again. Nothing was changed.";
    }
    return std::nullopt;
}

} // namespace

PolicyLifecycleResult<std::optional<FoundGroup>> find(const platform::layout::Layout& layout) {
    return lifecycleCatching([&]() -> std::optional<FoundGroup> {
        const std::string wanted = group::name(layout);
        std::vector<char> buffer(16384);
        struct group entry {};
        struct group* found = nullptr;
        int error = 0;
        while ((error = ::getgrnam_r(wanted.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
               buffer.size() < 4194304) {
            buffer.resize(buffer.size() * 4);
        }
        if (error != 0) {
            raiseUnsafe("the group database cannot be read for the group " + wanted);
        }
        if (found == nullptr) {
            return std::nullopt;
        }
        const gid_t gid = found->gr_gid;
        const auto members = platform::fs::membersOf(gid);
        if (!members) {
            raiseUnsafe("the accounts of the group " + wanted + " cannot be read");
        }
        return FoundGroup{wanted, gid, members->listed, members->primary};
    });
}

PolicyLifecycleResult<void> refuseForeignGroup(const platform::layout::Layout& layout) {
    return lifecycleCatching([&] {
        const auto found = require(find(layout));
        if (!found) {
            return;
        }
        if (const auto why = refusal(*found, ownRecord(layout, *found, require(records::read(layout))))) {
            raiseUnsafe(*why);
        }
    });
}

gid_t ensure(const platform::layout::Layout& layout) {
    const auto name = group::name(layout);
    const auto record = require(records::read(layout));
    if (const auto found = require(find(layout))) {
        if (const auto why = refusal(*found, ownRecord(layout, *found, record))) {
            raiseUnsafe(*why);
        }
        // Made by a run stopped before it could record the id, or by an earlier build that kept no record.
        if (const PolicyProductGroupRecord made{name, found->gid}; record != made) {
            require(records::write(layout, made));
        }
        return found->gid;
    }
    // The record first: a run stopped once the group is made still finds it named as the product's.
    if (!record || record->name != name || record->gid) {
        require(records::write(layout, {name, std::nullopt}));
    }
    const int status = runGroupTool(layout, groupAddTool, {"--system", name});
    const auto made = require(find(layout));
    if (!made) {
        raiseUnsafe("the group " + name + " cannot be made (groupadd ended with " + std::to_string(status) + ")");
    }
    if (const auto why = refusal(*made, PolicyProductGroupRecord{name, std::nullopt})) {
        raiseUnsafe(*why);
    }
    require(records::write(layout, {name, made->gid}));
    return made->gid;
}

void recordEarlierBuildsGroup(const platform::layout::Layout& layout) {
    const auto record = require(records::read(layout));
    if (const auto found = require(find(layout)); found && !record) {
        if (const auto own = ownRecord(layout, *found, record, true)) {
            require(records::write(layout, *own));
        }
    }
}

void remove(const platform::layout::Layout& layout) {
    // Every update helper copy Guardian staged for a removal goes first: one left behind would keep the
    // group's freed id for whatever group is given it next.
    if (!policyd::PolicyRemovalHelperStage::clear(layout)) {
        raiseUnsafe("the update helper copies of removals cannot be taken away");
    }
    const auto found = require(find(layout));
    const auto stored = require(records::read(layout));
    const auto record = found ? ownRecord(layout, *found, stored) : stored;
    if (!record) {
        return;
    }
    if (found && isRecorded(*found, record)) {
        // No copy of one of our programs may outlive the group: its id could be given to another group.
        const int status = runGroupTool(layout, groupDeleteTool, {found->name});
        if (const auto still = require(find(layout)); still && still->gid == found->gid) {
            raiseUnsafe("the group " + found->name + " cannot be removed (groupdel ended with " +
                        std::to_string(status) + "; " + belonging(*still) + ")");
        }
    }
    require(records::remove(layout));
}

PolicyLifecycleResult<std::optional<std::string>> leftover(const platform::layout::Layout& layout) {
    return lifecycleCatching([&]() -> std::optional<std::string> {
        const auto found = require(find(layout));
        if (found && isRecorded(*found, ownRecord(layout, *found, require(records::read(layout))))) {
            return found->name;
        }
        return std::nullopt;
    });
}

} // namespace quenlith::lifecycle::PolicyProductGroupSteps
