#include "test_user.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/proc/child_process.hpp"
#include "platform/proc/pidfd.hpp"
#include "platform/proc/process_list.hpp"
#include "platform/proc/process_stat.hpp"

namespace quenlith::testing {

namespace proc = platform::proc;
using namespace std::chrono_literals;

namespace {

constexpr const char* kNamePrefix = "qt";
constexpr const char* kComment = "quenlith test";
// Where the tests of every clone on this machine take turns at the account files.
constexpr const char* kLockFile = "/run/quenlith-test-users.lock";
// Normal users' uids (login.defs: 1000..60000), kept clear of the low ones a machine hands out.
constexpr uid_t kFirstUID = 20000;
constexpr uid_t kLastUID = 59999;

// Held while accounts are made or removed, so that the system's tools never meet another caller's
// lock on the account files, and a sweep never sees an account half made.
class AccountsLock {
public:
    AccountsLock() {
        fd_ = ::open(kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) {
            throw std::runtime_error(std::string("cannot lock ") + kLockFile);
        }
    }
    ~AccountsLock() { ::close(fd_); }
    AccountsLock(const AccountsLock&) = delete;
    AccountsLock& operator=(const AccountsLock&) = delete;

private:
    int fd_ = -1;
};

// The account tools answer this while a program that does not take the lock above holds the password
// files' own lock; they are tried again a little later.
constexpr int kPasswordFilesBusy = 10;

// Runs one of the system's account tools; its exit status (-1 when it could not run).
int runTool(const std::string& tool, const std::vector<std::string>& arguments, std::string* output = nullptr) {
    proc::ChildOptions options;
    options.output = proc::ChildOutput::capture;
    options.timeLimit = 60s;
    proc::ChildResult result;
    for (int attempt = 0; attempt < 50; ++attempt) {
        result = proc::runChild("/usr/sbin/" + tool, arguments, options);
        if (result.terminationStatus() != kPasswordFilesBusy) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    if (output) {
        *output = result.output;
    }
    return result.exit && result.exit->exited ? result.exit->status : -1;
}

// Each account is held by a lock on a file of its own for as long as its test process lives (a lock,
// not a pid: a test may run in a pid namespace of its own, where pids name other processes).
constexpr const char* kHoldFolder = "/run/quenlith-test-users";

std::string holdFile(const std::string& name) { return std::string(kHoldFolder) + "/" + name; }

// The descriptor that holds `name`, locked; -1 when it cannot be had (held by a live test).
int hold(const std::string& name) {
    if (::mkdir(kHoldFolder, 0700) != 0 && errno != EEXIST) {
        return -1;
    }
    const int fd = ::open(holdFile(name).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Account {
    std::string name;
    uid_t uid = 0;
};

// The test accounts the password file lists.
std::vector<Account> testAccounts() {
    std::vector<Account> accounts;
    std::ifstream file("/etc/passwd");
    for (std::string line; std::getline(file, line);) {
        if (line.rfind(kNamePrefix, 0) != 0) {
            continue;
        }
        std::vector<std::string> fields;
        for (std::size_t from = 0;;) {
            const auto to = line.find(':', from);
            fields.push_back(line.substr(from, to == std::string::npos ? std::string::npos : to - from));
            if (to == std::string::npos) {
                break;
            }
            from = to + 1;
        }
        // Exactly the form made below, so that no account of a person is ever taken for one: the
        // prefix and the uid as its name, and the comment.
        if (fields.size() >= 5 && fields[4] == kComment && fields[0] == kNamePrefix + fields[2] &&
            !fields[2].empty() && fields[2].find_first_not_of("0123456789") == std::string::npos) {
            accounts.push_back({fields[0], static_cast<uid_t>(std::stoul(fields[2]))});
        }
    }
    return accounts;
}

void removeAccount(const std::string& name, uid_t uid) {
    killProcessesOf(uid);
    runTool("userdel", {name});
    // The private group goes with the user; one left by an interrupted removal goes now.
    if (::getgrnam(name.c_str()) != nullptr) {
        runTool("groupdel", {name});
    }
}

bool processesOf(uid_t uid, bool kill) {
    bool found = false;
    for (const pid_t pid : proc::processIDs()) {
        const auto stat = proc::readProcessStat(pid);
        if (!stat || (stat->realUID != uid && stat->effectiveUID != uid) || stat->isZombie()) {
            continue;
        }
        found = true;
        if (!kill) {
            continue;
        }
        // Held by a pidfd and read again, so the signal never reaches a process that took the pid.
        const auto pidfd = proc::openPidfd(pid);
        if (!pidfd) {
            continue;
        }
        const auto again = proc::readProcessStat(pid);
        if (again && again->startTicks == stat->startTicks &&
            (again->realUID == uid || again->effectiveUID == uid)) {
            proc::signalPidfd(pidfd->get(), SIGKILL);
        }
    }
    return found;
}

bool uidIsFree(uid_t uid) {
    return ::getpwuid(uid) == nullptr && ::getgrgid(static_cast<gid_t>(uid)) == nullptr && !processesOf(uid, false);
}

} // namespace

const TestUser& processTestUser(unsigned which) {
    static std::mutex lock;
    static std::map<unsigned, std::unique_ptr<TestUser>> accounts;
    std::lock_guard guard(lock);
    auto& account = accounts[which];
    if (!account) {
        account = std::make_unique<TestUser>();
    }
    return *account;
}

void judgeOnly(const platform::layout::Layout& layout, const std::vector<uid_t>& users) {
    const auto scope = layout.judgedUsersScope();
    if (!scope) {
        throw std::runtime_error("a machine laid out at / judges every user");
    }
    std::string text;
    for (const uid_t uid : users) {
        text += std::to_string(uid) + "\n";
    }
    std::filesystem::create_directories(scope->parent_path());
    const auto temporary = scope->string() + ".new";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << text;
        if (!file.flush()) {
            throw std::runtime_error("cannot write " + temporary);
        }
    }
    std::filesystem::permissions(temporary, std::filesystem::perms(0644));
    std::filesystem::rename(temporary, *scope);
}

void killProcessesOf(uid_t uid) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (processesOf(uid, true) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
}

TestUser::TestUser(const std::filesystem::path& home, const std::vector<std::string>& memberOf,
                   const std::optional<std::string>& primaryGroup) {
    AccountsLock lock;
    for (const auto& account : testAccounts()) {
        // An account nobody holds any more belonged to a test process that died.
        if (const int stale = hold(account.name); stale >= 0) {
            removeAccount(account.name, account.uid);
            ::unlink(holdFile(account.name).c_str());
            ::close(stale);
        }
    }

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<uid_t> pick(kFirstUID, kLastUID);
    for (int attempt = 0; attempt < 20; ++attempt) {
        const uid_t uid = pick(random);
        if (!uidIsFree(uid)) {
            continue;
        }
        // Short, as the paths made from a home folder's name are: a socket address holds 108 bytes.
        name_ = kNamePrefix + std::to_string(uid);
        home_ = home.empty() ? std::filesystem::path("/home") / name_ : home;
        held_ = hold(name_);
        if (held_ < 0) {
            continue;
        }
        std::string output;
        // A private group of the same number (free, as checked above) is made with the account, unless
        // the account is to join an existing group as its primary one.
        std::vector<std::string> arguments{"-M", "-l", "-u", std::to_string(uid), "-d", home_.string(),
                                           "-s", "/usr/sbin/nologin", "-c", kComment};
        if (primaryGroup) {
            arguments.insert(arguments.end(), {"-N", "-g", *primaryGroup});
        } else {
            arguments.push_back("-U");
        }
        if (!memberOf.empty()) {
            std::string groups;
            for (const auto& group : memberOf) {
                groups += (groups.empty() ? "" : ",") + group;
            }
            arguments.insert(arguments.end(), {"-G", groups});
        }
        arguments.push_back(name_);
        const int status = runTool("useradd", arguments, &output);
        if (status != 0) {
            ::unlink(holdFile(name_).c_str());
            ::close(held_);
            held_ = -1;
        }
        if (status == 4 || status == 9) {
            continue; // taken meanwhile by a caller that does not take this lock
        }
        if (status != 0) {
            throw std::runtime_error("useradd failed (" + std::to_string(status) + "): " + output);
        }
        const auto* account = ::getpwnam(name_.c_str());
        if (account == nullptr) {
            throw std::runtime_error("useradd made no account " + name_);
        }
        uid_ = account->pw_uid;
        gid_ = account->pw_gid;
        return;
    }
    throw std::runtime_error("found no free uid for a test user");
}

TestUser::~TestUser() {
    try {
        AccountsLock lock;
        removeAccount(name_, uid_);
        ::unlink(holdFile(name_).c_str());
        ::close(held_);
    } catch (const std::exception&) {
        // Swept by the next test that makes an account.
    }
}

} // namespace quenlith::testing
