#include "platform/proc/non_dumpable.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

void makeNonDumpableAtStart(int, char**, char**) {
    if (!makeNonDumpable()) {
        static constexpr char kLine[] = "cannot make itself non-dumpable: no other process of its user may write into it\n";
        (void)!::write(2, kLine, sizeof kLine - 1);
        ::_exit(70);
    }
}

std::expected<bool, int> isNonDumpable(int processDirectory) {
    struct stat st {};
    if (::fstatat(processDirectory, "mem", &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(errno);
    }
    return st.st_uid == 0;
}

} // namespace quenlith::platform::proc
