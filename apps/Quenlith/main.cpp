// The menu-bar application Quenlith: the composition lives in src/app_composition.
#include "app_composition/quenlith_app_main.hpp"
#include "platform/proc/code_loading_gate.hpp"
#include "platform/proc/interface_process.hpp"
#include "platform/shell/web_content_loading_gate.hpp"

// No other process of the user may write into the application, from its exec on: installed execute-only, it starts
// non-dumpable, and it ends at once if it did not. Installed set-group-ID, it starts holding the product's group, and
// runs its interface in a child that gives the group up (the toolkit refuses a set-group-ID process).
QUENLITH_INTERFACE_PROCESS_FROM_EXEC();
// Its interface process runs as its user with the toolkit, which loads what the user's settings name: it loads only
// root's code.
QUENLITH_CODE_LOADING_GATE()
// The helper programs WebKit starts for the web view initialise the toolkit too: they load only root's code as well.
QUENLITH_WEB_CONTENT_LOADING_GATE()

int main(int argc, char** argv) { return quenlith::application::QuenlithAppMain::main(argc, argv); }
