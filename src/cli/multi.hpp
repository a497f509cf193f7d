#pragma once
// `corvane multi`: one operation on many hosts through a pool.

#include <CLI/CLI.hpp>

#include "common.hpp"

namespace corvane::cli {

// Adds the subcommand with its own options; `conn` receives the shared
// connection options (its --host is not used: hosts come from --hosts/--hosts-file).
CLI::App* add_multi_command(CLI::App& app, ConnArgs& conn);
// Runs it after parsing; returns the exit status.
int run_multi(const ConnArgs& conn);

}  // namespace corvane::cli
