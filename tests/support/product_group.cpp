#include "support/product_group.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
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

// The group tools answer this while another program holds the group file's lock; tried again later.
constexpr int kGroupFilesBusy = 10;

int groupTool(const std::string& tool, const std::vector<std::string>& arguments) {
    platform::proc::ChildOptions options;
    options.output = platform::proc::ChildOutput::capture;
    options.timeLimit = std::chrono::seconds(120);
    int status = -1;
    for (int attempt = 0; attempt < 50; ++attempt) {
        const auto result = platform::proc::runChild("/usr/sbin/" + tool, arguments, options);
        status = result.exit ? result.exit->terminationStatus() : -1;
        if (status != kGroupFilesBusy) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return status;
}

// Each root's group is held by a lock on a file named for it, taken before the group may be made and
// kept for as long as the test process lives (or until the group is removed): a group whose file no
// live process holds was left by a test that died, and the next test to hold a group removes it.
constexpr const char* kHoldFolder = "/run/quenlith-test-groups";

std::string holdFile(const std::string& name) { return std::string(kHoldFolder) + "/" + name; }

// Only names of the form PolicyProductGroup gives a test's root: never the machine's own group.
bool isTestGroupName(const std::string& name) {
    constexpr std::string_view prefix = "quenlith-";
    return name.size() == prefix.size() + 16 && name.starts_with(prefix) &&
           name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

class Holds {
public:
    // Holds `name`'s file (locked, and still the file of that name), after removing the groups of the
    // files nothing holds.
    void hold(const std::string& name) {
        std::lock_guard guard(lock_);
        if (held_.contains(name)) {
            return;
        }
        if (::mkdir(kHoldFolder, 0700) != 0 && errno != EEXIST) {
            return;
        }
        sweep();
        for (int attempt = 0; attempt < 10; ++attempt) {
            const int fd = ::open(holdFile(name).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) {
                return;
            }
            struct stat opened {};
            struct stat named {};
            if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &opened) == 0 &&
                ::stat(holdFile(name).c_str(), &named) == 0 && opened.st_ino == named.st_ino) {
                held_[name] = fd;
                return;
            }
            // A sweep removed the file between the open and the lock: held by nobody, take it again.
            ::close(fd);
        }
    }

    // The groups of the files nothing holds removed.
    void sweepNow() {
        std::lock_guard guard(lock_);
        sweep();
    }

    // The group `name` removed; a hold on it stays.
    void forget(const std::string& name) {
        std::lock_guard guard(lock_);
        if (gidOf(name)) {
            (void)groupTool("groupdel", {name});
        }
    }

    // The group `name` removed, and its file let go.
    void release(const std::string& name) {
        std::lock_guard guard(lock_);
        if (gidOf(name)) {
            (void)groupTool("groupdel", {name});
        }
        if (const auto held = held_.find(name); held != held_.end()) {
            ::unlink(holdFile(name).c_str());
            ::close(held->second);
            held_.erase(held);
        }
    }

private:
    void sweep() {
        DIR* folder = ::opendir(kHoldFolder);
        if (folder == nullptr) {
            return;
        }
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(folder)) {
            if (isTestGroupName(entry->d_name) && !held_.contains(entry->d_name)) {
                names.emplace_back(entry->d_name);
            }
        }
        ::closedir(folder);
        for (const auto& name : names) {
            const int fd = ::open(holdFile(name).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                if (gidOf(name)) {
                    (void)groupTool("groupdel", {name});
                }
                ::unlink(holdFile(name).c_str());
            }
            ::close(fd);
        }
    }

    std::mutex lock_;
    std::map<std::string, int> held_;
};

Holds& holds() {
    static Holds processHolds;
    return processHolds;
}

} // namespace

void holdProductGroup(const platform::layout::Layout& layout) {
    if (::geteuid() != 0 || layout.root() == "/") {
        return;
    }
    holds().hold(policyd::PolicyProductGroup::name(layout));
}

void removeAbandonedProductGroups() {
    if (::geteuid() == 0) {
        holds().sweepNow();
    }
}

gid_t productGroup(const platform::layout::Layout& layout) {
    holdProductGroup(layout);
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
    if (::geteuid() != 0 || layout.root() == "/") {
        return;
    }
    holds().release(policyd::PolicyProductGroup::name(layout));
}

void forgetProductGroup(const platform::layout::Layout& layout) {
    if (::geteuid() != 0 || layout.root() == "/") {
        return;
    }
    holds().forget(policyd::PolicyProductGroup::name(layout));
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
