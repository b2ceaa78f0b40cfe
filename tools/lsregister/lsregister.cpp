// The lsregister stand-in:
//
//   lsregister -f <bundle>
//
// registers the application bundle (platform/launchservices): run by root it writes the bundle's
// desktop entry under the Layout (QUENLITH_ROOT), run by another user it only validates the bundle.
// Exit status 0 when registered, 1 (with a message on standard error) when the bundle does not
// validate or the entry cannot be written, 2 for an unusable command line.

#include <cstdio>
#include <string>

#include "platform/launchservices/application_registration.hpp"

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "-f") {
        std::fprintf(stderr, "usage: lsregister -f <bundle>\n");
        return 2;
    }
    namespace ls = quenlith::platform::launchservices;
    auto registered =
        ls::registerApplication(quenlith::platform::layout::Layout::fromEnvironment(), argv[2], true);
    if (!registered) {
        std::fprintf(stderr, "lsregister: %s\n", registered.error().message.c_str());
        return 1;
    }
    return 0;
}
