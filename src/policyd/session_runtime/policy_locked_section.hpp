#pragma once

#include <memory>

#include "platform/locks/thread_safety_annotations.hpp"
#include "policyd/session_runtime/policy_state_lock.hpp"

namespace quenlith::policyd {

// The runtime's state lock as its collaborators name it, what the runtime does at the end of every
// locked section, with the lock still held (it logs diagnostic changes and makes its timer follow the
// pending work), and the life of the runtime that work queued by a collaborator holds weakly, so that it
// does nothing once the runtime is gone.
//
// A collaborator names the lock `host_.stateLock()` in its contracts: its state is GUARDED_BY it, its
// steps that need it REQUIRE it, and so do the faces the runtime gives it. The runtime's own steps name
// the same lock by its member; where one of them calls a collaborator, the collaborator's `expectLocked`
// tells the analysis the two are one, and checks at run time that the calling thread holds it.
class PolicySectionOwner {
public:
    virtual PolicyStateLock& stateLock() const = 0;
    virtual void sectionEnding() REQUIRES(stateLock()) = 0;
    virtual std::weak_ptr<void> lifetime() = 0;

protected:
    ~PolicySectionOwner() = default;
};

// A locked section of the runtime's state, for a collaborator's work that takes the lock on its own:
// takes the owner's state lock; on leaving runs the owner's section end, then releases it.
class SCOPED_CAPABILITY PolicyLockedSection {
public:
    explicit PolicyLockedSection(PolicySectionOwner& owner) ACQUIRE(owner.stateLock()) : owner_(owner) {
        owner_.stateLock().lock();
    }
    ~PolicyLockedSection() RELEASE() {
        owner_.sectionEnding();
        owner_.stateLock().unlock();
    }
    PolicyLockedSection(const PolicyLockedSection&) = delete;
    PolicyLockedSection& operator=(const PolicyLockedSection&) = delete;

private:
    PolicySectionOwner& owner_;
};

} // namespace quenlith::policyd
