// The menu-bar application Quenlith: the composition lives in src/application.
#include "application/quenlith_app_main.hpp"

int main(int argc, char** argv) { return quenlith::application::QuenlithAppMain::main(argc, argv); }
