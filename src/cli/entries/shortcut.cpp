// corvane-shortcut: the console entry of create_shortcut.

#include "corvane/desktop.hpp"
#include "entry.hpp"

int main(int argc, char** argv) { return run_entry("corvane-shortcut", corvane::create_shortcut, argc, argv); }
