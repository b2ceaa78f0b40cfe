#pragma once

#include <memory>

#include "platform/locks/thread_safety_annotations.hpp"
#include "policyd/session_runtime/policy_state_lock.hpp"

namespace quenlith::policyd {

// What the runtime does at the end of every locked section, with its state lock still held (it logs
// diagnostic changes and makes its timer follow the pending work), and the life of the runtime that
// work queued by a collaborator holds weakly, so that it does nothing once the runtime is gone.
class PolicySectionOwner {
public:
    virtual void sectionEnding() = 0;
    virtual std::weak_ptr<void> lifetime() = 0;

protected:
    ~PolicySectionOwner() = default;
};

// A locked section of the runtime's state, for a collaborator's work that takes the lock on its own:
// takes the lock; on leaving runs the owner's section end, then releases it.
class SCOPED_CAPABILITY PolicyLockedSection {
public:
    PolicyLockedSection(PolicyStateLock& lock, PolicySectionOwner& owner) ACQUIRE(lock) : lock_(lock), owner_(owner) {
        lock_.lock();
    }
    ~PolicyLockedSection() RELEASE() {
        owner_.sectionEnding();
        lock_.unlock();
    }
    PolicyLockedSection(const PolicyLockedSection&) = delete;
    PolicyLockedSection& operator=(const PolicyLockedSection&) = delete;

private:
    PolicyStateLock& lock_;
    PolicySectionOwner& owner_;
};

} // namespace quenlith::policyd
