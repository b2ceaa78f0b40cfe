/*
 * Reads the optional list of judged uids, taking it whole or not at all: one bad line discards the
 * list, and a failure in `of` ends in the default object, which narrows nothing.
 */
#include "policy_identity/policy_judged_users.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cerrno>

#include "platform/fs/controlled_file.hpp"

namespace quenlith::policyd {
namespace {

// A full list of 4096 different uids fits: ten digits and a newline each make 45056 bytes.
constexpr std::size_t kMaximumScopeFileBytes = 64 * 1024;

} // namespace

std::optional<PolicyJudgedUsers> PolicyJudgedUsers::parse(std::string_view text) {
    std::set<uid_t> users;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        std::uint32_t uid = 0;
        const auto [at, error] = std::from_chars(line.data(), line.data() + line.size(), uid);
        // Each uid has one spelling: "0" and "500" pass, while "0500", "+500" and a blank line
        // refuse the whole text.
        if (line.empty() || error != std::errc() || at != line.data() + line.size() ||
            (line.size() > 1 && line.front() == '0') || users.size() == maximumListedUsers) {
            return std::nullopt;
        }
        users.insert(static_cast<uid_t>(uid));
    }
    PolicyJudgedUsers judged;
    // Empty text arrives here too: the set is then present but empty and includes nobody, unlike a
    // default object.
    judged.only_ = std::move(users);
    return judged;
}

PolicyJudgedUsers PolicyJudgedUsers::of(const platform::layout::Layout& layout) {
    const auto scope = layout.judgedUsersScope();
    struct stat st {};
    if (!scope || (::lstat(scope->c_str(), &st) != 0 && errno == ENOENT)) {
        return {};
    }
    const auto text = platform::fs::readControlledFile(layout.root(), scope->lexically_relative(layout.root()),
                                                       kMaximumScopeFileBytes);
    if (!text) {
        return {};
    }
    return parse(*text).value_or(PolicyJudgedUsers());
}

} // namespace quenlith::policyd
