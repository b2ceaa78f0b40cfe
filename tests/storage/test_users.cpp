#include "test_users.hpp"

#include <pwd.h>

#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/proc/child_process.hpp"

namespace quenlith::storage::testing {
namespace {

namespace proc = platform::proc;

// useradd and userdel answer 10 while another program holds the password files' lock (another test
// run making its own users); they are tried again a little later.
constexpr int kPasswordFilesBusy = 10;

proc::ChildResult runAccountTool(const char* tool, const std::vector<std::string>& arguments) {
    proc::ChildOptions options;
    options.output = proc::ChildOutput::capture;
    options.timeLimit = std::chrono::seconds(30);
    proc::ChildResult result;
    for (int attempt = 0; attempt < 50; ++attempt) {
        result = proc::runChild(tool, arguments, options);
        if (result.terminationStatus() != kPasswordFilesBusy) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return result;
}

std::string freshName() {
    std::random_device random;
    static const char kHex[] = "0123456789abcdef";
    std::string name = "qtest-";
    for (int i = 0; i < 8; ++i) {
        name += kHex[random() % 16];
    }
    return name;
}

} // namespace

TestUser::TestUser(const std::string& home, const std::vector<std::string>& memberOf,
                   const std::optional<std::string>& primaryGroup)
    : name_(freshName()) {
    std::vector<std::string> arguments = {"--no-create-home", "--home-dir", home, "--shell", "/usr/sbin/nologin"};
    if (primaryGroup) {
        arguments.insert(arguments.end(), {"--no-user-group", "--gid", *primaryGroup});
    } else {
        arguments.push_back("--user-group");
    }
    if (!memberOf.empty()) {
        std::string groups;
        for (const auto& group : memberOf) {
            groups += (groups.empty() ? "" : ",") + group;
        }
        arguments.insert(arguments.end(), {"--groups", groups});
    }
    arguments.push_back(name_);
    const auto made = runAccountTool("/usr/sbin/useradd", arguments);
    if (made.terminationStatus() != 0) {
        throw std::runtime_error("useradd " + name_ + " failed: " + made.output);
    }
    const passwd* entry = ::getpwnam(name_.c_str());
    if (entry == nullptr) {
        runAccountTool("/usr/sbin/userdel", {name_});
        throw std::runtime_error("the new user " + name_ + " is not in the password database");
    }
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
}

TestUser::~TestUser() { runAccountTool("/usr/sbin/userdel", {name_}); }

} // namespace quenlith::storage::testing
