/*
 * Turns the argument list into one checked Options value, or into nothing with the reason left in
 * error. A single pass collects options and paths in any order, noting the requested operations as
 * flags and counting the verbosity letters. Only after the pass are the operation and the
 * verbosity decided, because both depend on the whole line, and then the paths are checked against
 * that operation.
 */
#include "codesign_options.hpp"

namespace quenlith::tools::codesign {

std::optional<Options> parseOptions(const std::vector<std::string>& arguments, std::string& error) {
    Options options;
    bool sign = false;
    bool display = false;
    bool verify = false;
    int vees = 0;
    std::optional<int> explicitVerbosity;
    // Takes the next argument as the option's value and advances the caller's index, so the main
    // loop does not read it again as an option or path. The value is taken even if it starts with
    // a dash.
    auto needValue = [&](std::size_t& i, const std::string& name) -> std::optional<std::string> {
        if (i + 1 >= arguments.size()) {
            error = "option " + name + " requires an argument";
            return std::nullopt;
        }
        return arguments[++i];
    };
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.starts_with("--")) {
            const auto equals = argument.find('=');
            const std::string name = argument.substr(0, equals);
            const std::optional<std::string> inlineValue =
                equals == std::string::npos ? std::nullopt : std::optional<std::string>(argument.substr(equals + 1));
            // A value after the equals sign wins, and then no further argument is consumed.
            // "--sign=id" and "--sign id" therefore give the same result, while "--sign=" gives an
            // empty value rather than an error.
            auto value = [&]() -> std::optional<std::string> { return inlineValue ? inlineValue : needValue(i, name); };
            if (name == "--sign") {
                auto v = value();
                if (!v) {
                    return std::nullopt;
                }
                sign = true;
                options.identityFile = *v;
            } else if (name == "--identifier") {
                auto v = value();
                if (!v) {
                    return std::nullopt;
                }
                options.identifier = *v;
            } else if (name == "--info-plist") {
                auto v = value();
                if (!v) {
                    return std::nullopt;
                }
                options.infoPlistFile = *v;
            } else if (name == "--timestamp" && inlineValue == "none") {
                options.signingTime = false;
            } else if (name == "--force" && !inlineValue) {
                options.force = true;
            } else if (name == "--verify" && !inlineValue) {
                verify = true;
            } else if (name == "--display" && !inlineValue) {
                display = true;
            } else if (name == "--strict") {
                // Validation here is always strict; the option is accepted with or without a value.
            } else if (name == "--verbose") {
                if (inlineValue) {
                    // At most two digits are let through, so the stoi below can neither throw nor
                    // overflow. The accepted range is 0 to 99; "--verbose=" and "--verbose=100"
                    // are refused.
                    if (inlineValue->empty() || inlineValue->size() > 2 ||
                        inlineValue->find_first_not_of("0123456789") != std::string::npos) {
                        error = "invalid verbosity " + *inlineValue;
                        return std::nullopt;
                    }
                    explicitVerbosity = std::stoi(*inlineValue);
                } else {
                    ++vees;
                }
            } else if (name == "--extract-certificates") {
                // The prefix is read only from after the equals sign. In "--extract-certificates
                // out" the word "out" becomes a path and the prefix stays "codesign".
                options.extractPrefix = inlineValue.value_or("codesign");
            } else {
                error = "unrecognized option " + argument;
                return std::nullopt;
            }
            continue;
        }
        // Short options may be bundled, so "-dvv" means display with two verbosity steps. A lone
        // "-" is too short to match and is kept as a path.
        if (argument.size() > 1 && argument[0] == '-') {
            for (std::size_t k = 1; k < argument.size(); ++k) {
                const char c = argument[k];
                if (c == 'd') {
                    display = true;
                } else if (c == 'v') {
                    ++vees;
                } else if (c == 'f') {
                    options.force = true;
                } else if (c == 's' || c == 'i') {
                    std::optional<std::string> v;
                    // The rest of the bundle is the value if there is one: "-fsid" sets force and
                    // takes "id" as the identity, as does "-fs id". The break further down then
                    // keeps the letters of the value from being read as options.
                    if (k + 1 < argument.size()) {
                        v = argument.substr(k + 1);
                    } else {
                        v = needValue(i, std::string("-") + c);
                    }
                    if (!v) {
                        return std::nullopt;
                    }
                    if (c == 's') {
                        sign = true;
                        options.identityFile = *v;
                    } else {
                        options.identifier = *v;
                    }
                    break;
                } else {
                    error = std::string("unrecognized option -") + c;
                    return std::nullopt;
                }
            }
            continue;
        }
        options.paths.push_back(argument);
    }
    // The flags record kinds, not occurrences, so "--verify --verify" passes while "-d --verify"
    // is refused.
    if (static_cast<int>(sign) + static_cast<int>(display) + static_cast<int>(verify) > 1) {
        error = "only one of --sign, --verify and --display may be given";
        return std::nullopt;
    }
    if (sign) {
        options.operation = Operation::sign;
        options.verbosity = explicitVerbosity.value_or(vees);
    } else if (display) {
        options.operation = Operation::display;
        // An explicit level replaces the count instead of adding to it: "-dvvv --verbose=1" gives
        // 1.
        options.verbosity = explicitVerbosity.value_or(vees);
    } else if (verify || vees > 0) {
        options.operation = Operation::verify;
        // A lone -v names the operation; more of them raise the verbosity.
        options.verbosity = explicitVerbosity.value_or(verify ? vees : vees - 1);
    } else {
        error = "no operation given";
        return std::nullopt;
    }
    if (options.paths.empty()) {
        error = "no path given";
        return std::nullopt;
    }
    if (options.operation == Operation::display && options.paths.size() > 1 && options.extractPrefix) {
        error = "certificates are extracted from one path at a time";
        return std::nullopt;
    }
    return options;
}

} // namespace quenlith::tools::codesign
