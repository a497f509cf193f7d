#pragma once
// `corvane multi`: one command or transfer on many hosts through a pool.
//
//   corvane multi --user root --key ~/.ssh/id_ed25519 --hosts a,b --hosts-file lab.txt
//                 --workers 20 [--json] run uname -a
//   corvane multi ... push LOCAL REMOTE [--recursive]
//   corvane multi ... pull REMOTE 'logs/{host}.log' [--recursive]

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common.hpp"

namespace corvane::cli {

// Adds the subcommand with its own options; `conn` receives the shared
// connection options (its --host is not used: hosts come from --hosts/--hosts-file).
CLI::App* add_multi_command(CLI::App& app, ConnArgs& conn);
// Runs it after parsing; returns the exit status: 0 when every host
// succeeded, 1 otherwise, 2 for bad input.
int run_multi(const ConnArgs& conn);

// One "[user@]host[:port]" entry ("[v6addr]:port" for IPv6 with a port).
struct HostSpec {
  std::optional<std::string> user;
  std::string host;
  std::optional<int> port;
};
// Throws std::invalid_argument for an empty host or a bad port.
HostSpec parse_host_spec(const std::string& spec);
// Entries of a hosts file: one per line, "#" starting a comment, blank lines skipped.
// Throws std::runtime_error when the file cannot be read.
std::vector<HostSpec> read_hosts_file(const std::string& path);

}  // namespace corvane::cli
