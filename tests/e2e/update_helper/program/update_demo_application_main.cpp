// quenlith-update-demo-app: the installed application of the update helper's end-to-end tests, as far
// as an update needs one. Started without arguments it runs until it is ended, as the application
// does. With
//
//   --update <helper> <archive> <manifest> <target> <uid> <tools> <work>
//
// it starts the update helper in its apply mode as its child (its own process id as the parent, the
// stand-in tools of <tools>), writes the helper's pid to <work>/helper.pid, the helper's standard
// error to <work>/errors and its first line of standard output to <work>/ready. On "READY" it quits, as
// the application does for an update: at once, or, when <work>/hold-quit exists, once <work>/quit
// exists (at most two minutes later). On anything else the update did not begin, and it goes on
// running.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

[[noreturn]] void runUntilEnded() {
    for (;;) {
        ::pause();
    }
}

void writeText(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text; }

int update(char** argv) {
    // As an application started from the desktop: a session and process group of its own, which the
    // helper it starts shares.
    (void)::setsid();
    const std::string helper = argv[2];
    const std::filesystem::path work = argv[8];
    int output[2];
    if (::pipe(output) != 0) {
        return 1;
    }
    const std::string parent = std::to_string(::getpid());
    const pid_t child = ::fork();
    if (child < 0) {
        return 1;
    }
    if (child == 0) {
        const int errors = ::open((work / "errors").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (errors < 0 || ::dup2(output[1], 1) < 0 || ::dup2(errors, 2) < 0) {
            ::_exit(127);
        }
        ::close(output[0]);
        ::setenv("QUENLITH_TOOL_DIR", argv[7], 1);
        ::execl(helper.c_str(), helper.c_str(), "--apply", argv[3], argv[4], argv[5], argv[6], parent.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(output[1]);
    writeText(work / "helper.pid", std::to_string(child));
    std::string line;
    char c = 0;
    while (::read(output[0], &c, 1) == 1 && c != '\n') {
        line.push_back(c);
    }
    writeText(work / "ready", line + "\n");
    if (line != "READY") {
        runUntilEnded();
    }
    if (std::filesystem::exists(work / "hold-quit")) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!std::filesystem::exists(work / "quit") && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 9 && std::string(argv[1]) == "--update") {
        return update(argv);
    }
    runUntilEnded();
}
