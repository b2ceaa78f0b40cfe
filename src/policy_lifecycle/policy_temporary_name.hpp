#pragma once

// Internal to the module.

#include <string>
#include <string_view>
#include <utility>

#include "platform/fs/at.hpp"
#include "policy_shared/domain/policy_validation.hpp"

namespace quenlith::lifecycle::detail {

// Whether `name` is one this module gives its temporaries: the journal's ".transaction-<uuid>.tmp" or
// replaceFixed's ".quenlith-<uuid>.tmp". A process killed before its rename leaves such a file.
inline bool isTemporaryName(std::string_view name) {
    for (const std::string_view prefix : {".transaction-", ".quenlith-"}) {
        if (name.starts_with(prefix) && name.ends_with(".tmp")) {
            return policy::PolicyValidation::isCanonicalUUID(name.substr(prefix.size(), name.size() - prefix.size() - 4));
        }
    }
    return false;
}

// A temporary name in an open directory, unlinked when the scope ends unless it was renamed into
// place (release()), so no failure leaves a temporary behind.
class TemporaryName {
public:
    TemporaryName(int directoryFd, std::string name) : directoryFd_(directoryFd), name_(std::move(name)) {}
    ~TemporaryName() {
        if (!released_) {
            (void)platform::fs::unlinkAt(directoryFd_, name_);
        }
    }
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;
    const std::string& name() const { return name_; }
    void release() { released_ = true; }

private:
    int directoryFd_;
    std::string name_;
    bool released_ = false;
};

} // namespace quenlith::lifecycle::detail
