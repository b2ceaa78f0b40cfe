// Prints, one per line: its own executable, its bundle ("none" outside one), its build number and its
// code-directory hash (or "error <name>"), with the Layout of QUENLITH_ROOT.
#include <cstdio>

#include "platform/bundle/running_bundle.hpp"

namespace bundle = quenlith::platform::bundle;

int main() {
    const auto executable = bundle::ownExecutable();
    const auto main = bundle::mainBundle();
    const auto cdhash = bundle::selfCDHash(quenlith::platform::layout::Layout::fromEnvironment());
    std::printf("%s\n%s\n%lld\n%s\n", executable ? executable->c_str() : "error", main ? main->c_str() : "none",
                static_cast<long long>(bundle::buildNumber(main)),
                cdhash ? cdhash->c_str()
                       : (std::string("error ") + quenlith::platform::codesign::codeSigningErrorName(cdhash.error().code))
                             .c_str());
    return 0;
}
