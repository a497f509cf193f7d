/*
 * Turns the shared connection options into an SSHConfig and supplies the small parsing and
 * formatting helpers the subcommands use. add_conn_args binds the options into a ConnArgs, and
 * build_config reads it after parsing. build_config resolves the password through
 * resolve_password, keyed by the login from login_of, and with --jump it builds a second config
 * for the jump host. split_spec and to_port check forward specs, and setup_server_words picks the
 * setup options out of raw words.
 */
#include "common.hpp"

#include <unistd.h>

#include <algorithm>
#include <iostream>

namespace corvane::cli {

void add_conn_args(CLI::App* sub, ConnArgs& a) {
  sub->add_option("--host", a.host)->required();
  sub->add_option("--port", a.port);
  sub->add_option("--user", a.user)->required();
  sub->add_option("--domain", a.domain, "e.g. CORP for CORP\\user logins");
  sub->add_option("--key", a.key, "private key file");
  sub->add_flag("--password", a.password, "prompt for password (hidden input)");
  sub->add_flag("--use-stored", a.use_stored, "read password from the OS credential vault");
  sub->add_option("--service", a.service, "credential-vault namespace");
  sub->add_option("--timeout", a.timeout);
  sub->add_flag("--no-fast-auth", a.no_fast_auth);
  sub->add_flag("--json", a.json, "emit machine-readable JSON");
  sub->add_option("--jump", a.jump, "jump host as [USER@]HOST[:PORT]");
  sub->add_flag("--jump-password", a.jump_password, "prompt for the jump host's password (hidden input)");
  sub->add_flag("--legacy", a.legacy, "also offer legacy algorithms (old embedded servers)");
  // IsMember rejects any other value at parse time, so later code sees one of the four words.
  sub->add_option("--host-key-policy", a.host_key_policy, "auto, reject, warn or ignore")
      ->check(CLI::IsMember({"auto", "reject", "warn", "ignore"}));
  sub->add_option("--known-hosts", a.known_hosts, "known-hosts file to use instead of your own");
}

std::string login_of(const std::string& user, const std::optional<std::string>& domain) {
  // An empty domain counts as none: ("alice", "CORP") gives "CORP\alice", while ("alice", "")
  // gives "alice".
  return domain && !domain->empty() ? *domain + "\\" + user : user;
}

std::optional<Secret> resolve_password(const ConnArgs& a, const std::string& login) {
  // This is checked first, so with both --use-stored and --password the vault is used and no
  // prompt appears.
  if (a.use_stored) {
    // The vault wins over --password: nothing is prompted for.
    auto stored = CredentialStore(a.service).get(login);
    if (!stored) {
      std::cerr << "No stored credential for " << quoted(login) << " in service " << quoted(a.service) << ".\n";
      // main catches ExitStatus and returns its status without printing more, since the message is
      // already out.
      throw ExitStatus(2);
    }
    return stored;
  }
  if (a.password) return prompt_password("Password for " + login + ": ");
  // Neither flag set leaves the config without a password.
  return std::nullopt;
}

SSHConfig build_config(const ConnArgs& a) {
  // The password is resolved here, so any prompt or vault failure happens before SSHHandler is
  // built and before anything connects.
  SSHConfig c{.host = a.host,
              .port = a.port,
              .username = a.user,
              .domain = a.domain,
              .password = resolve_password(a, login_of(a.user, a.domain)),
              .key_filename = a.key ? KeyFiles(*a.key) : KeyFiles(),
              .command_timeout = a.timeout,
              .fast_auth = !a.no_fast_auth,
              .enable_legacy_algorithms = a.legacy,
              .host_key_policy = a.host_key_policy,
              .known_hosts = a.known_hosts};
  if (a.jump) {
    auto j = std::make_shared<SSHConfig>(SSHConfig{.host = *a.jump});
    std::string rest = *a.jump;
    // rfind keeps any earlier '@' in the user, so "ops@corp@gw:2222" gives user "ops@corp" and
    // rest "gw:2222".
    if (auto at = rest.rfind('@'); at != std::string::npos) {
      j->username = rest.substr(0, at);
      rest = rest.substr(at + 1);
    } else {
      // Without USER@ the jump login is the target's plain user, without the domain.
      j->username = a.user;
    }
    // A port is split off only when the text has exactly one colon, so "gw:2222" gives host "gw"
    // and port 2222, while "fe80::1" stays whole as the host. A non-numeric port makes std::stoi
    // throw.
    if (auto colon = rest.rfind(':'); colon != std::string::npos && rest.find(':') == colon) {
      j->port = std::stoi(rest.substr(colon + 1));
      rest = rest.substr(0, colon);
    }
    j->host = rest;
    j->enable_legacy_algorithms = a.legacy;
    if (a.jump_password) {
      // username is set on both branches above, so the dereference has a value.
      j->password = prompt_password("Password for " + *j->username + "@" + j->host + ": ");
    } else if (a.use_stored) {
      // No entry for the jump login leaves it to its keys.
      j->password = CredentialStore(a.service).get(*j->username);
    }
    c.jump_host = j;
  }
  return c;
}

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  // {"ls", "-l"} gives "ls -l"; no words, or only blank words, give an empty string.
  return trim(out);
}

std::vector<std::string> split_spec(const std::string& spec) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    auto colon = spec.find(':', from);
    // When no colon is left, colon - from reaches past the end and substr takes the rest.
    // "8080:db:5432" gives three parts, "" gives one empty part, and a trailing colon adds an
    // empty last part.
    parts.push_back(spec.substr(from, colon - from));
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  return parts;
}

int to_port(const std::string& text, const std::string& spec) {
  try {
    std::size_t used = 0;
    int port = std::stoi(text, &used);
    // used must cover the whole text, so "80x" is rejected; 0 is accepted.
    if (used == text.size() && port >= 0 && port <= 65535) return port;
  } catch (const std::exception&) {
  }
  throw std::invalid_argument("Bad port " + quoted(text) + " in " + quoted(spec));
}

std::string default_public_key() {
  // The first readable file wins, in this order of preference.
  for (const char* name : {"id_ed25519.pub", "id_ecdsa.pub", "id_rsa.pub"}) {
    std::string path = home_dir() + "/.ssh/" + name;
    if (::access(path.c_str(), R_OK) == 0) return path;
  }
  throw std::invalid_argument("No public key in ~/.ssh; give one with --pub");
}

// The third argument escapes non-ASCII characters in the two-space indented output.
void print_json(const Json& j) { std::cout << j.dump(2, ' ', true) << "\n"; }

std::vector<std::string> setup_server_words(const std::vector<std::string>& words) {
  std::vector<std::string> forward;
  // Only presence matters; the flag takes no value.
  if (std::find(words.begin(), words.end(), "--install-toolkit") != words.end()) forward.push_back("-InstallToolkit");
  auto port = std::find(words.begin(), words.end(), "--port");
  // A trailing --port with no word after it is dropped. {"--port", "2222"} gives {"-Port",
  // "2222"}.
  if (port != words.end() && std::next(port) != words.end()) {
    forward.push_back("-Port");
    forward.push_back(*std::next(port));
  }
  return forward;
}

std::string serial_port_line(const SerialPortInfo& port) {
  std::string device = port.device;
  // Names of 12 or more characters are kept whole, which shifts the description right. "COM5"
  // becomes "COM5" and eight spaces.
  if (device.size() < 12) device.resize(12, ' ');
  return device + " " + port.description;
}

}  // namespace corvane::cli
