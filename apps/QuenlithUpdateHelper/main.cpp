// The update helper: installs a verified update package or runs the product's removal through the
// package driver, or swaps a verified application in place (see update_helper/helper_main.hpp).
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/dispatch/program_end.hpp"
#include "platform/proc/non_dumpable.hpp"
#include "update/package_installation.hpp"
#include "update/product_removal.hpp"
#include "update_helper/helper_main.hpp"

// Not dumpable from its first own instruction on. It is not installed execute-only: a removal runs it from
// a copy in a stage of its user's, which that user may read.
QUENLITH_NON_DUMPABLE_FROM_START();

namespace driver = quenlith::update::QuenlithPackageUpdate;
namespace helper = quenlith::update_helper;

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    helper::HelperModes modes;
    modes.apply = helper::ApplyServices::standard();
    modes.resumeRemoval = [](const std::filesystem::path& stage, bool initialAttempt) {
        return driver::resumeRemoval(stage, initialAttempt, driver::PackageUpdateServices::standard());
    };
    modes.install = [](const std::filesystem::path& manifest, const std::string& channel,
                       const std::function<bool()>& parentIsAlive) {
        return driver::install(manifest, channel, parentIsAlive, driver::PackageUpdateServices::standard());
    };
    quenlith::platform::dispatch::ProgramEnd::exitAtOnce(helper::helperMain(arguments, modes));
}
