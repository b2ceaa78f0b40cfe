#include "policy_identity/policy_file_identity.hpp"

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

} // namespace quenlith::policyd
