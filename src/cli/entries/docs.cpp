// corvane-docs: the console entry of open_docs.

#include "corvane/desktop.hpp"
#include "entry.hpp"

int main(int argc, char** argv) { return run_entry("corvane-docs", corvane::open_docs, argc, argv); }
