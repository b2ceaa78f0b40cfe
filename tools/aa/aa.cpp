// The archive tool's stand-in, for the one thing this system asks of it: extracting the model pack.
//
//   aa extract -i <archive> -d <folder>
//
// The pack is a tar archive here (uncompressed or zstd), under the pack's own file name. Only regular
// files and folders are written; absolute names, "..", links and devices refuse the whole archive
// before anything is written (see platform/archive/tar_extraction.hpp). Exit status 0 when extracted,
// 1 when refused or failed (with a message on standard error), 2 for an unusable command line.

#include <cstdio>
#include <optional>
#include <string>

#include "platform/archive/tar_extraction.hpp"

int main(int argc, char** argv) {
    std::optional<std::string> input;
    std::optional<std::string> output;
    bool usable = argc >= 2 && std::string(argv[1]) == "extract";
    for (int i = 2; usable && i < argc; i += 2) {
        const std::string option = argv[i];
        if (i + 1 >= argc || argv[i + 1][0] == '\0') {
            usable = false;
        } else if (option == "-i" && !input) {
            input = argv[i + 1];
        } else if (option == "-d" && !output) {
            output = argv[i + 1];
        } else {
            usable = false;
        }
    }
    if (!usable || !input || !output) {
        std::fprintf(stderr, "usage: aa extract -i <archive> -d <folder>\n");
        return 2;
    }
    auto extracted = quenlith::platform::archive::extractTarArchive(*input, *output);
    if (!extracted) {
        std::fprintf(stderr, "aa: %s: %s\n", input->c_str(), extracted.error().c_str());
        return 1;
    }
    return 0;
}
