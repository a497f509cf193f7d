// Runs one command over SSH with the installed Corvane library, prints its
// output and exits with the remote exit status.
//
//   corvane-consumer [-p PORT] [-i KEY_FILE] [-k KNOWN_HOSTS] USER@HOST COMMAND...
//
// With -k the server's key must already be in KNOWN_HOSTS.

#include <corvane/corvane.hpp>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

namespace {

int usage() {
  std::cerr << "usage: corvane-consumer [-p PORT] [-i KEY_FILE] [-k KNOWN_HOSTS] USER@HOST COMMAND...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  corvane::SSHConfig config;
  int i = 1;
  try {
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
      std::string flag = argv[i], value = argv[i + 1];
      if (flag == "-p") config.port = std::stoi(value);
      else if (flag == "-i") config.key_filename = value;
      else if (flag == "-k") {
        config.known_hosts = value;
        config.host_key_policy = "reject";
      } else return usage();
    }
  } catch (const std::exception&) {
    return usage();
  }
  if (argc - i < 2) return usage();
  std::string target = argv[i++];
  auto at = target.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == target.size()) return usage();
  config.username = target.substr(0, at);
  config.host = target.substr(at + 1);
  std::string command = argv[i++];
  for (; i < argc; ++i) command += std::string(" ") + argv[i];

  try {
    corvane::SSHHandler handler(config);
    auto scope = handler.scoped();
    auto result = handler.run(command);
    std::cout << result->stdout_text << std::flush;
    std::cerr << result->stderr_text << std::flush;
    return result->exit_code;
  } catch (const corvane::SSHError& e) {
    std::cerr << "corvane-consumer (Corvane " << corvane::VERSION << "): " << e.what() << "\n";
    return 255;
  }
}
