// A short tour of the library against a sandbox SSH server:
//   corvane-demo ENV_FILE
// ENV_FILE holds KEY=VALUE lines: SSH_HOST, SSH_PORT, SSH_PW_USER, SSH_PW_PASS,
// SSH_KEY_USER, SSH_KEY_ED25519 (scripts/test-servers.sh writes one).

#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "corvane/corvane.hpp"

namespace {
// Splits each line at its first '=', so a value may itself hold '='; lines without '=' are
// skipped, a repeated key keeps its last value, and an unreadable file gives an empty map, which
// the check below then rejects.
std::map<std::string, std::string> read_env(const std::string& path) {
  std::map<std::string, std::string> env;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace corvane;
  if (argc != 2) {
    std::cerr << "usage: corvane-demo ENV_FILE\n";
    return 2;
  }
  auto env = read_env(argv[1]);
  // Only host and port are required; the other keys are read with operator[], so a missing one
  // becomes an empty string.
  if (!env.count("SSH_HOST") || !env.count("SSH_PORT")) {
    std::cerr << "corvane-demo: " << argv[1] << " has no SSH_HOST/SSH_PORT\n";
    return 2;
  }
  std::cout << "Corvane " << VERSION << "\n\n";

  SSHConfig cfg{.host = env["SSH_HOST"],
                .port = std::stoi(env["SSH_PORT"]),
                .username = env["SSH_PW_USER"],
                .password = env["SSH_PW_PASS"],
                .max_retries = 1};
  std::cout << "settings:  " << cfg << "\n";
  SSHHandler h(cfg);
  std::cout << "diagnose:  " << h.diagnose().as_dict().dump() << "\n";
  try {
    auto scope = h.scoped();
    std::cout << "handler:   " << h << "\n";
    std::cout << "remote OS: " << h.detect_os() << "\n\n";
    auto r = h.run("uname -a");
    std::cout << *r << "\n" << r->stdout_text << "\n";
    // Each result prints its text, or its trimmed standard error when the text is empty, so the
    // stderr-only command still shows something.
    for (const auto& each : h.run_many({"id -un", "echo to stderr >&2", "exit 3", "echo never"}))
      std::cout << each << "   -> " << (each.text().empty() ? trim(each.stderr_text) : each.text()) << "\n";
    std::cout << "\nas JSON:   " << h.run("hostname")->as_dict().dump() << "\n";
    try {
      // The half-second limit is shorter than the five-second sleep, so a timeout is expected; any
      // other error reaches the outer catch.
      h.run("sleep 5", {.timeout = 0.5});
    } catch (const SSHTimeoutError& e) {
      std::cout << "\ntimeout:   " << e.what() << "\n";
    }
    auto failed = h.run("ls /no/such/dir", {.check = true, .safe = true});
    std::cout << "safe mode: " << failed << "\n";

    // A second handler to the same host and port, logging in with the key user's key file.
    SSHConfig by_key{.host = cfg.host,
                     .port = cfg.port,
                     .username = env["SSH_KEY_USER"],
                     .key_filename = env["SSH_KEY_ED25519"],
                     .max_retries = 1};
    SSHHandler k(by_key);
    std::cout << "\nkey login: " << k.run("whoami")->text() << " via " << by_key.key_filename.paths()[0]
              << "\n\n";
  } catch (const SSHError& e) {
    std::cerr << "ERROR: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
