/*
 * Joins a path and seven numbers from its lstat result into one colon-separated text and reads
 * device and inode back from it, so those two must stay the first fields written.
 */
#include "policy_identity/policy_file_identity.hpp"

#include <charconv>
#include <string_view>

namespace quenlith::policyd {

std::string policyFileIdentity(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return "absent:" + path;
    }
    return policyFileIdentity(path, st);
}

std::string policyFileIdentity(const std::string& path, const struct stat& st) {
    std::string out = path;
    out.reserve(path.size() + 96);
    const auto add = [&](auto value) {
        out += ':';
        out += std::to_string(value);
    };
    add(static_cast<unsigned long long>(st.st_dev));
    add(static_cast<unsigned long long>(st.st_ino));
    add(static_cast<long long>(st.st_size));
    add(static_cast<long long>(st.st_mtim.tv_sec));
    add(static_cast<long long>(st.st_mtim.tv_nsec));
    add(static_cast<long long>(st.st_ctim.tv_sec));
    add(static_cast<long long>(st.st_ctim.tv_nsec));
    return out;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> policyFileOfIdentity(std::string_view identity,
                                                                           std::string_view path) {
    // The path is matched as a known prefix, not found by searching for a colon, since a path may
    // hold colons itself. For path "/a", "/ab:5:77:" fails at the "b" and "absent:/a" at its first
    // character.
    if (!identity.starts_with(path) || identity.substr(path.size(), 1) != ":") {
        return std::nullopt;
    }
    std::string_view rest = identity.substr(path.size() + 1);
    std::uint64_t numbers[2] = {};
    for (auto& number : numbers) {
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
        // Each number needs a colon after it, so text ending at the inode is refused: "/a:5:77:10"
        // gives 5 and 77, "/a:5:77" gives none.
        if (error != std::errc() || end == rest.data() || end == rest.data() + rest.size() || *end != ':') {
            return std::nullopt;
        }
        rest = rest.substr(static_cast<std::size_t>(end - rest.data()) + 1);
    }
    return std::pair{numbers[0], numbers[1]};
}

} // namespace quenlith::policyd
