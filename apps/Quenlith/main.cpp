// The menu-bar application Quenlith: the composition lives in src/app_composition.
#include "app_composition/quenlith_app_main.hpp"
#include "platform/proc/non_dumpable.hpp"

// No other process of the user may write into the application.
QUENLITH_NON_DUMPABLE_FROM_START();

int main(int argc, char** argv) { return quenlith::application::QuenlithAppMain::main(argc, argv); }
