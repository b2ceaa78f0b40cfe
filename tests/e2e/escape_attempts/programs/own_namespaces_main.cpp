// quenlith-test-own-namespaces [--stat FILE] PROGRAM [ARGUMENTS...]
//
// Runs PROGRAM in a pid namespace and a mount namespace of its own, with /proc mounted anew for that
// pid namespace: a daemon started inside sees only the processes started inside, so a test may arm a
// session that would judge every process of the machine (an allowlist session) without touching
// anybody else's. With --stat, FILE is bound over /proc/stat inside, so the test can move the boot
// time the kernel reports by rewriting FILE.
//
// The first process inside reaps whatever is left to it and ends when PROGRAM ends, which ends every
// process inside; it also ends when this launcher does. Exits with PROGRAM's status (128 + the signal
// that killed it), or 77 when the namespaces cannot be made here.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kUnavailable = 77;

int statusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

} // namespace

int main(int argc, char** argv) {
    int first = 1;
    const char* stat = nullptr;
    if (argc > 2 && std::strcmp(argv[1], "--stat") == 0) {
        stat = argv[2];
        first = 3;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: quenlith-test-own-namespaces [--stat FILE] PROGRAM [ARGUMENTS...]\n");
        return 64;
    }
    if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "quenlith-test-own-namespaces: %s\n", std::strerror(errno));
        return kUnavailable;
    }
    const pid_t init = ::fork();
    if (init < 0) {
        return kUnavailable;
    }
    if (init == 0) {
        // The namespace's first process: it goes (and everything inside with it) when the launcher goes.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0 ||
            (stat != nullptr && ::mount(stat, "/proc/stat", nullptr, MS_BIND, nullptr) != 0)) {
            std::fprintf(stderr, "quenlith-test-own-namespaces: cannot mount: %s\n", std::strerror(errno));
            ::_exit(kUnavailable);
        }
        const pid_t program = ::fork();
        if (program == 0) {
            ::execv(argv[first], argv + first);
            std::fprintf(stderr, "quenlith-test-own-namespaces: cannot run %s: %s\n", argv[first], std::strerror(errno));
            ::_exit(127);
        }
        for (;;) {
            int status = 0;
            const pid_t ended = ::wait(&status);
            if (ended == program) {
                ::_exit(statusOf(status));
            }
            if (ended < 0 && errno != EINTR) {
                ::_exit(1);
            }
        }
    }
    int status = 0;
    while (::waitpid(init, &status, 0) < 0) {
        if (errno != EINTR) {
            return 1;
        }
    }
    return statusOf(status);
}
