// The ditto stand-in, for the one thing this system asks of it: extracting a zip archive.
//
//   ditto -x -k [--rsrc] <archive> <destination>
//
// Regular files keep their permission bits (without set-id bits), folders and symbolic links are
// made as they are; absolute names, "..", paths through an extracted link, devices, sockets and hard
// links refuse the whole archive (see platform/archive/zip_extraction.hpp). "--rsrc" is accepted:
// Linux files have no resource forks to restore. Exit status 0 when extracted, 1 when refused or
// failed (with a message on standard error), 2 for an unusable command line.

#include <cstdio>
#include <string>
#include <vector>

#include "platform/archive/zip_extraction.hpp"

int main(int argc, char** argv) {
    bool extract = false;
    bool zip = false;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--rsrc") {
            continue;
        }
        if (argument.size() > 1 && argument[0] == '-' && argument[1] != '-') {
            for (std::size_t k = 1; k < argument.size(); ++k) {
                if (argument[k] == 'x') {
                    extract = true;
                } else if (argument[k] == 'k') {
                    zip = true;
                } else {
                    std::fprintf(stderr, "ditto: unsupported option -%c\n", argument[k]);
                    return 2;
                }
            }
            continue;
        }
        if (argument.starts_with("--")) {
            std::fprintf(stderr, "ditto: unsupported option %s\n", argument.c_str());
            return 2;
        }
        paths.push_back(argument);
    }
    if (!extract || !zip || paths.size() != 2) {
        std::fprintf(stderr, "usage: ditto -x -k [--rsrc] <archive> <destination>\n");
        return 2;
    }
    auto extracted = quenlith::platform::archive::extractZipArchive(paths[0], paths[1]);
    if (!extracted) {
        std::fprintf(stderr, "ditto: %s: %s\n", paths[0].c_str(), extracted.error().c_str());
        return 1;
    }
    return 0;
}
