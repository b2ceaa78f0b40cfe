#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/privileged/administrator_runner.hpp"

namespace quenlith::platform::privileged {

// The one script form that asks for administrator rights, and nothing else of its language:
//
//   with timeout of <seconds> seconds
//       try
//           do shell script "<command>" with administrator privileges with prompt "<prompt>"
//           return "<result>"
//       on error messageText number errorNumber
//           if errorNumber is <number> then return "<result>"      (none or more)
//           return "<result>"
//       end try
//   end timeout
//
// Lines joined by line feeds, indented by four spaces a level, nothing before or after. A literal is
// a double-quoted string whose backslash escapes are \\, \", \r, \n and \t only.
struct AdministratorScript {
    std::chrono::seconds timeout{0};                   // 1 ... 86400
    std::string command;                               // decoded
    std::string prompt;                                // decoded
    std::string success;                               // returned when the command exits 0
    std::vector<std::pair<int, std::string>> onError;  // error number -> result, first match wins
    std::string otherwise;                             // returned for any other error
    friend bool operator==(const AdministratorScript&, const AdministratorScript&) = default;
};

// The error numbers the script sees: the command's non-zero exit status as itself; a dismissed prompt
// as -128 (the user cancelled); a refused authorisation, a command that could not be started, was
// killed or ran past the time limit as the numbers below.
inline constexpr int kUserCancelledError = -128;
inline constexpr int kNotAuthorisedError = -60005;
inline constexpr int kCommandFailedError = -1;

// The script, when `source` is exactly of the form above; no value otherwise.
std::optional<AdministratorScript> parseAdministratorScript(std::string_view source);

// The string value of running `source`: parsed, its command run once through `runner` with its
// prompt and time limit, and the outcome mapped to a result line. A source of any other form runs
// nothing and answers "failed".
std::string executeAdministratorScript(std::string_view source, AdministratorRunner& runner);

} // namespace quenlith::platform::privileged
