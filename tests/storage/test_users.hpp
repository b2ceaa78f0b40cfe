#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenlith::storage::testing {

// A real user of this machine, made for one test with useradd (no home folder is created; a private
// group of its own name is) and removed again, with its group, when the object goes. Needs root.
class TestUser {
public:
    // `home` is what the password database gives as the home folder; `memberOf` names groups the user
    // joins besides its own; `primaryGroup` makes an existing group the user's primary group instead
    // of a private group of its own (which is then not made). Throws when the user cannot be made.
    explicit TestUser(const std::string& home, const std::vector<std::string>& memberOf = {},
                      const std::optional<std::string>& primaryGroup = std::nullopt);
    ~TestUser();
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; } // its primary group

private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

} // namespace quenlith::storage::testing
