// The menu-bar application Quenlith: the composition lives in src/app_composition.
#include "app_composition/quenlith_app_main.hpp"
#include "platform/proc/non_dumpable.hpp"

// No other process of the user may write into the application, from its exec on: installed execute-only, it starts
// non-dumpable, and it ends at once if it did not.
QUENLITH_NON_DUMPABLE_FROM_EXEC();

int main(int argc, char** argv) { return quenlith::application::QuenlithAppMain::main(argc, argv); }
