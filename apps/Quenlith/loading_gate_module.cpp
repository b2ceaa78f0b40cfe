// The application's loading gate as a module of its own, "libquenlith-loading-gate.so" in the bundle's
// Contents/Frameworks, that the interface process preloads into the helper programs WebKit starts for
// its web view (platform/shell/web_content_loading_gate.hpp). The web process initialises the toolkit
// too, and the toolkit loads the modules the user's settings.ini and the display's settings name: with
// this module first in its symbol order, every library's dlopen and dlmopen reach the same gate as the
// application's own (platform/proc/code_loading_gate.hpp), closed before the program's main runs. The
// program is made non-dumpable as well, as every program of the product is, so that no process of its
// user may write into it (Guardian takes it for the application's only so).
#include <dlfcn.h>

#include "platform/proc/code_loading_gate.hpp"
#include "platform/proc/non_dumpable.hpp"

[[gnu::constructor]] static void closeTheGateAtLoad() {
    ::quenlith::platform::proc::closeCodeLoadingToOthersFiles();
    (void)::quenlith::platform::proc::makeNonDumpable();
}

QUENLITH_CODE_LOADING_GATE()
