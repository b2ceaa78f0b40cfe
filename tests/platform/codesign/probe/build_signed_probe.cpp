// A tiny program for the code-signing tests, signed by the build. Without arguments it exits at once.
// With arguments it waits for one line on standard input and then executes them (argv[1] is the
// program's path), so a test can watch the same process id run signed code and then other code.
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        return 0;
    }
    char line[64];
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
        return 1;
    }
    execv(argv[1], argv + 1);
    return 127;
}
