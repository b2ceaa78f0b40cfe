#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quenlith::tools::codesign {

enum class Operation { sign, verify, display };

// The command line, in the forms the platform's codesign accepts for what this system asks of it:
//   codesign -s <identity file> [-i <identifier>] [-f] [--info-plist <file>] [--timestamp=none] [-v] <path>...
//   codesign --verify [--strict] [-v | --verbose[=N]] <path>...
//   codesign -d [--verbose[=N]] [--extract-certificates[=<prefix>]] <path>
// Short options combine ("-dvvv"); a lone -v means --verify unless another operation is named.
struct Options {
    Operation operation = Operation::verify;
    std::string identityFile;
    std::string identifier;
    std::optional<std::string> infoPlistFile;
    bool force = false;
    bool signingTime = true; // --timestamp=none records none
    int verbosity = 0;
    std::optional<std::string> extractPrefix;
    std::vector<std::string> paths;
};

// No value and a message for an unusable command line.
std::optional<Options> parseOptions(const std::vector<std::string>& arguments, std::string& error);

} // namespace quenlith::tools::codesign
