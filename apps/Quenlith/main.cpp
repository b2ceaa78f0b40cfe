// The menu-bar application Quenlith: the composition lives in src/app_composition.
#include "app_composition/quenlith_app_main.hpp"

int main(int argc, char** argv) { return quenlith::application::QuenlithAppMain::main(argc, argv); }
