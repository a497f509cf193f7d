#include "multi.hpp"

#include <iostream>

namespace corvane::cli {

CLI::App* add_multi_command(CLI::App& app, ConnArgs& conn) {
  auto* sub = app.add_subcommand("multi", "run a command or transfer on many hosts at once");
  sub->group("");  // hidden until it works
  return sub;
}

int run_multi(const ConnArgs&) {
  std::cerr << "multi: not available yet\n";
  return 2;
}

}  // namespace corvane::cli
