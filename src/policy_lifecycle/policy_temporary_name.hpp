#pragma once

// Internal to the module.

#include <string>
#include <utility>

#include "platform/fs/at.hpp"

namespace quenlith::lifecycle::detail {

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
