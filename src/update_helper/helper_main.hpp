#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "update_helper/in_place_apply.hpp"

namespace quenlith::update_helper {

// The package driver's two helper-side entries, handed in by the program.
struct HelperModes {
    // (stage folder, first attempt) -> exit status.
    std::function<int(const std::filesystem::path&, bool)> resumeRemoval;
    // (manifest file, channel, parent liveness) -> exit status.
    std::function<int(const std::filesystem::path&, const std::string&, const std::function<bool()>&)> install;
    ApplyServices apply;
};

// The line a failure writes to standard error: "[QuenlithUpdateHelper] " and the message.
std::string failureLine(const std::string& message);

// Selects the mode from the whole argument list and runs it; the process's exit status. Every failure
// of this program's own checks writes exactly one line to standard error and nothing to standard
// output. The user checks come before anything touches the file system; then, in every mode but an
// apply run's watch ("--watch-apply", see ApplyWatch), what killed apply runs left is settled first
// (recoverInterruptedApplies).
int helperMain(const std::vector<std::string>& arguments, const HelperModes& modes);

} // namespace quenlith::update_helper
