// Placeholder front end until the full command line lands: prints the version.
#include <cstring>
#include <iostream>

#include "corvane/version.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0)) {
    std::cout << "corvane " << corvane::VERSION << "\n";
    return 0;
  }
  std::cerr << "usage: corvane --version\n";
  return 2;
}
