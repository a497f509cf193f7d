// corvane-setup: the console entry of setup_server_main.

#include "corvane/desktop.hpp"
#include "entry.hpp"

int main(int argc, char** argv) { return run_entry("corvane-setup", corvane::setup_server_main, argc, argv); }
