#include "support/product_group.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/proc/child_process.hpp"
#include "policy_identity/policy_product_group.hpp"

namespace quenlith::testing {
namespace {

std::optional<gid_t> gidOf(const std::string& name) {
    std::vector<char> buffer(65536);
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return found->gr_gid;
}

int groupTool(const std::string& tool, const std::vector<std::string>& arguments) {
    platform::proc::ChildOptions options;
    options.timeLimit = std::chrono::seconds(120);
    const auto result = platform::proc::runChild("/usr/sbin/" + tool, arguments, options);
    return result.exit ? result.exit->terminationStatus() : -1;
}

} // namespace

gid_t productGroup(const platform::layout::Layout& layout) {
    const auto name = policyd::PolicyProductGroup::name(layout);
    // Another test of the same root may make it at the same moment: whoever's groupadd lost finds it.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (const auto gid = gidOf(name)) {
            return *gid;
        }
        (void)groupTool("groupadd", {"--system", name});
    }
    if (const auto gid = gidOf(name)) {
        return *gid;
    }
    throw std::runtime_error("cannot make the group " + name);
}

void removeProductGroup(const platform::layout::Layout& layout) {
    const auto name = policyd::PolicyProductGroup::name(layout);
    if (gidOf(name)) {
        (void)groupTool("groupdel", {name});
    }
}

void shipAsProductProgram(const std::filesystem::path& program) {
    const auto nobody = gidOf("nogroup");
    if (!nobody || ::chown(program.c_str(), 0, *nobody) != 0 || ::chmod(program.c_str(), 02711) != 0) {
        throw std::runtime_error("cannot ship " + program.string() + " as the product's program");
    }
}

void installAsProductProgram(const std::filesystem::path& program, const platform::layout::Layout& layout) {
    const gid_t gid = productGroup(layout);
    // The owner first: a change of owner clears the set-group-ID bit.
    if (::chown(program.c_str(), 0, gid) != 0 || ::chmod(program.c_str(), 02711) != 0) {
        throw std::runtime_error("cannot install " + program.string() + " as the product's program");
    }
}

} // namespace quenlith::testing
