#include "platform/proc/non_dumpable.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/proc/end_at_start.hpp"
#include "platform/proc/process_status.hpp"

namespace quenlith::platform::proc {

bool makeNonDumpable() {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        return false;
    }
    const int dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    if (dumpable != 0) {
        errno = dumpable < 0 ? errno : EPERM;
        return false;
    }
    return true;
}

namespace {

// The "TracerPid:" of /proc/self/status is not 0; true as well when it cannot be read. The status
// reader makes plain system calls on a buffer of the stack: this runs before the libraries' initialisers.
bool tracedOrUnknown() {
    const auto status = readProcessStatusAt(AT_FDCWD, "/proc/self/status");
    return !status || status->tracerPid != 0;
}

// The kernel left this process dumpable at its exec although it runs as a user: the file it was started
// from is readable by that user (the product installs its programs execute-only, which makes exec mark
// them non-dumpable), so any process of the user may have attached to it or written into it between
// the exec and now. A process whose user ids are all root's can only be reached by root anyway.
bool dumpableAsStarted() {
    uid_t real = 0;
    uid_t effective = 0;
    uid_t saved = 0;
    if (::getresuid(&real, &effective, &saved) != 0) {
        return true;
    }
    if (real == 0 && effective == 0 && saved == 0) {
        return false;
    }
    // 0, or 2 where fs.suid_dumpable is 2: either way only root may attach (an answer of -1 counts as
    // dumpable).
    const int state = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    return state != 0 && state != 2;
}

} // namespace

void makeNonDumpableAtStart(int, char**, char**) {
    if (!makeNonDumpable()) {
        static constexpr char kLine[] = "cannot make itself non-dumpable: no other process of its user may write into it\n";
        endAtStart(kLine, sizeof kLine - 1);
    }
    // A tracer attached before this point stays attached to a process that is no longer dumpable, and
    // may write into it whenever it likes: such a start is not this program's own.
    if (tracedOrUnknown()) {
        static constexpr char kLine[] = "started under a tracer, which may have written into it: it ends at once\n";
        endAtStart(kLine, sizeof kLine - 1);
    }
}

void makeNonDumpableFromExec(int argc, char** argv, char** environment) {
    if (dumpableAsStarted()) {
        static constexpr char kLine[] =
            "started dumpable from a file its user may read: another process of its user may have written into it; "
            "it ends at once\n";
        endAtStart(kLine, sizeof kLine - 1);
    }
    makeNonDumpableAtStart(argc, argv, environment);
}

std::expected<bool, int> isNonDumpable(int processDirectory) {
    struct stat st {};
    if (::fstatat(processDirectory, "mem", &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(errno);
    }
    return st.st_uid == 0;
}

} // namespace quenlith::platform::proc
