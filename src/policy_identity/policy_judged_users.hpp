#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string_view>

#include "platform/layout/layout.hpp"

namespace quenlith::policyd {

// Whose processes the daemon's scans judge: every user from uid 500 up, whichever user runs the
// session, since a session holds for the whole machine. Under a root prefix other than "/" (a test's
// temporary root), the layout's judged-users file (Layout::judgedUsersScope) narrows that to the uids
// it lists, one decimal number a line, so that tests beside each other never judge each other's
// programs. The file counts only when nobody but root could have written it; one that does not count,
// cannot be read or is not in that form narrows nothing.
class PolicyJudgedUsers {
public:
    static constexpr uid_t firstJudgedUID = 500;
    static constexpr std::size_t maximumListedUsers = 4096;

    // Every user's programs.
    PolicyJudgedUsers() = default;
    // Read from `layout` now; a test adds its users before it starts what they run.
    static PolicyJudgedUsers of(const platform::layout::Layout& layout);
    // The users `text` lists; none when it is not in the file's form.
    static std::optional<PolicyJudgedUsers> parse(std::string_view text);

    bool includes(uid_t uid) const { return uid >= firstJudgedUID && (!only_ || only_->contains(uid)); }
    bool everyUser() const { return !only_; }

    friend bool operator==(const PolicyJudgedUsers&, const PolicyJudgedUsers&) = default;

private:
    std::optional<std::set<uid_t>> only_;
};

} // namespace quenlith::policyd
