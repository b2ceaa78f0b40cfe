/*
 * Compares the three group ids first, so a process with nothing to give up changes nothing;
 * setting the saved id too leaves no stored group to switch back to.
 */
#include "platform/proc/set_group_id.hpp"

#include <unistd.h>

#include "platform/proc/non_dumpable.hpp"

namespace quenlith::platform::proc {

bool giveUpSetGroupID() {
    gid_t real = 0;
    gid_t effective = 0;
    gid_t saved = 0;
    if (::getresgid(&real, &effective, &saved) != 0) {
        return false;
    }
    if (effective == real && saved == real) {
        return true;
    }
    return ::setresgid(real, real, real) == 0 && makeNonDumpable();
}

} // namespace quenlith::platform::proc
