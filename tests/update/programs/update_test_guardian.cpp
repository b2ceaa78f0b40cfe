// Stands in for Guardian's two answers the driver asks for, in the driver's tests: installed
// set-user-ID root in the test's root, it answers for the user who runs it.
//   stage <canonical stage>           writes the installed update helper into the removal stage
//   check <identifier> <requirement>  checks the installed code of `identifier`; prints its identifier,
//                                     code-directory hash, main executable and code, one a line
// Prints the refusal and exits 1 when it could not.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/layout/layout.hpp"
#include "policy_identity/policy_installed_code.hpp"
#include "policy_identity/policy_removal_helper_stage.hpp"

namespace policyd = quenlith::policyd;

namespace {

// The test's root and tools as its environment names them: the product's own reading distrusts the
// environment of a set-user-ID program, as it should.
quenlith::platform::layout::Layout layoutOfTheTest() {
    const char* root = std::getenv("QUENLITH_ROOT");
    const char* tools = std::getenv("QUENLITH_TOOL_DIR");
    std::optional<std::filesystem::path> toolPath;
    if (tools != nullptr && tools[0] == '/') {
        toolPath = tools;
    }
    return quenlith::platform::layout::Layout(root != nullptr && root[0] == '/' ? root : "/", toolPath);
}

} // namespace

int main(int argc, char** argv) {
    const auto layout = layoutOfTheTest();
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "stage" && argc == 3) {
        const auto written = policyd::PolicyRemovalHelperStage::write(layout, ::getuid(), argv[2]);
        if (!written) {
            std::printf("%s", written.error().c_str());
            return 1;
        }
        return 0;
    }
    if (command == "check" && argc == 4) {
        const auto checked = policyd::PolicyInstalledCode::check(layout, argv[2], argv[3]);
        if (!checked) {
            std::printf("%s", checked.error().c_str());
            return 1;
        }
        std::printf("%s\n%s\n%s\n%s\n", checked->signingIdentifier.c_str(), checked->cdHash.c_str(),
                    checked->executable.c_str(), checked->code.c_str());
        return 0;
    }
    return 2;
}
