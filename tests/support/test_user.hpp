#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/layout/layout.hpp"

namespace quenlith::testing {

// A user account of one test's own. A focus session judges every process of its user on the whole
// machine, whichever root started it; a test whose session runs as a user no other test uses sees only
// the processes it started itself, however many tests (of this clone or another) run beside it.
//
// The account is made with the system's own tools, with a private group and no home folder made for
// it, under a uid picked at random from the normal users' range so that a uid just given up by another
// test is rarely handed out again at once. It is removed with the object, its processes first. An
// account whose test process died without removing it (nothing holds it any more) is removed by the
// next test that makes one.
// Needs root.
class TestUser {
public:
    // `home` is the home folder the password database names (nothing is made there); empty:
    // "/home/<name>". `memberOf` names groups the user joins besides its own; `primaryGroup` makes an
    // existing group the user's primary group instead of a private group of its own (which is then not
    // made). Throws when the account cannot be made.
    explicit TestUser(const std::filesystem::path& home = {}, const std::vector<std::string>& memberOf = {},
                      const std::optional<std::string>& primaryGroup = std::nullopt);
    ~TestUser();
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    const std::string& name() const { return name_; }
    const std::filesystem::path& home() const { return home_; }

private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::filesystem::path home_;
    int held_ = -1; // the lock that says the account is in use
};

// The accounts of this test process, made at their first use (`which` tells them apart: 0, 1, ...) and
// removed when the process ends: for a test that runs programs as a user, or as another user, and
// needs no particular one. Asked for before a fork, never in the child.
const TestUser& processTestUser(unsigned which = 0);

// Makes a Guardian of `layout` (a test's root) judge the programs of `users` only, and no other
// user's: tests beside each other then never end each other's programs, whichever users they run.
// Written (replaced whole) before the Guardian scans; a test adds a user it makes later by calling
// this again with every user. Throws when the file cannot be written.
void judgeOnly(const platform::layout::Layout& layout, const std::vector<uid_t>& users);

// Ends every process whose real, effective or saved uid is `uid` (SIGKILL), and waits until none is
// left (at most a few seconds).
void killProcessesOf(uid_t uid);

} // namespace quenlith::testing
