// The corvane command line: one subcommand per invocation, results on
// standard output, narration and errors on standard error.

#include <fcntl.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "corvane/corvane.hpp"

namespace {

using namespace corvane;

struct ConnArgs {
  std::string host;
  int port = 22;
  std::string user;
  std::optional<std::string> domain;
  std::optional<std::string> key;
  bool password = false;
  bool use_stored = false;
  std::string service = "corvane";
  std::optional<double> timeout;
  bool no_fast_auth = false;
  bool json = false;
  // Reach and algorithms of lab targets.
  std::optional<std::string> jump;
  bool jump_password = false;
  bool legacy = false;
  std::string host_key_policy = "auto";
  std::optional<std::string> known_hosts;
};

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
  sub->add_option("--host-key-policy", a.host_key_policy, "auto, reject, warn or ignore")
      ->check(CLI::IsMember({"auto", "reject", "warn", "ignore"}));
  sub->add_option("--known-hosts", a.known_hosts, "known-hosts file to use instead of your own");
}

// Reads one line from the terminal with echo off.
Secret prompt_hidden(const std::string& prompt) {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("No terminal to ask for a password on (use --use-stored or --key)");
  [[maybe_unused]] auto w = ::write(fd, prompt.data(), prompt.size());
  termios old {};
  bool have_tty = ::tcgetattr(fd, &old) == 0;
  if (have_tty) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (have_tty) ::tcsetattr(fd, TCSAFLUSH, &old);
  [[maybe_unused]] auto nl = ::write(fd, "\n", 1);
  ::close(fd);
  return Secret(line);
}

std::string login_of(const std::string& user, const std::optional<std::string>& domain) {
  return domain && !domain->empty() ? *domain + "\\" + user : user;
}

std::optional<Secret> resolve_password(const ConnArgs& a, const std::string& login) {
  if (a.use_stored) {
    std::cerr << "No stored credential for " << quoted(login) << " in service " << quoted(a.service)
              << ".\n";
    std::exit(2);  // no credential vault in this build yet
  }
  if (a.password) return prompt_hidden("Password for " + login + ": ");
  return std::nullopt;
}

SSHConfig build_config(const ConnArgs& a) {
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
    if (auto at = rest.rfind('@'); at != std::string::npos) {
      j->username = rest.substr(0, at);
      rest = rest.substr(at + 1);
    } else {
      j->username = a.user;
    }
    if (auto colon = rest.rfind(':'); colon != std::string::npos && rest.find(':') == colon) {
      j->port = std::stoi(rest.substr(colon + 1));
      rest = rest.substr(0, colon);
    }
    j->host = rest;
    j->enable_legacy_algorithms = a.legacy;
    if (a.jump_password) j->password = prompt_hidden("Password for " + *j->username + "@" + j->host + ": ");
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
  return trim(out);
}

std::vector<std::string> split_spec(const std::string& spec) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    auto colon = spec.find(':', from);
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
    if (used == text.size() && port >= 0 && port <= 65535) return port;
  } catch (const std::exception&) {
  }
  throw std::invalid_argument("Bad port " + quoted(text) + " in " + quoted(spec));
}

std::string default_public_key() {
  for (const char* name : {"id_ed25519.pub", "id_ecdsa.pub", "id_rsa.pub"}) {
    std::string path = home_dir() + "/.ssh/" + name;
    if (::access(path.c_str(), R_OK) == 0) return path;
  }
  throw std::invalid_argument("No public key in ~/.ssh; give one with --pub");
}

void print_json(const Json& j) { std::cout << j.dump(2, ' ', true) << "\n"; }

// Ctrl+C ends streams quietly: a thread waits for SIGINT and sets the stop flag.
class InterruptStop {
 public:
  InterruptStop() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    waiter_ = std::thread([this] {
      int sig = 0;
      sigwait(&set_, &sig);
      if (!done_) {
        interrupted_ = true;
        source_.request_stop();
      }
    });
  }
  ~InterruptStop() {
    done_ = true;
    pthread_kill(waiter_.native_handle(), SIGINT);
    waiter_.join();
  }
  std::stop_token token() { return source_.get_token(); }
  bool interrupted() const { return interrupted_; }

 private:
  sigset_t set_{};
  std::stop_source source_;
  std::atomic<bool> done_{false};
  std::atomic<bool> interrupted_{false};
  std::thread waiter_;
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  CLI::App app{"Extensive SSH/SFTP/SCP handler CLI", "corvane"};
  app.set_version_flag("--version", std::string("corvane ") + VERSION);
  app.require_subcommand(1);

  ConnArgs conn;
  std::vector<std::string> words;
  std::string local, remote;
  bool recursive = false;
  std::optional<std::string> match, save;
  bool stop_on_match = false;

  auto* run = app.add_subcommand("run", "execute a remote command");
  add_conn_args(run, conn);
  run->prefix_command();
  auto* push = app.add_subcommand("push", "upload a file/dir (SFTP)");
  add_conn_args(push, conn);
  push->add_option("local", local)->required();
  push->add_option("remote", remote)->required();
  push->add_flag("--recursive", recursive);
  auto* pull = app.add_subcommand("pull", "download a file/dir (SFTP)");
  add_conn_args(pull, conn);
  pull->add_option("remote", remote)->required();
  pull->add_option("local", local)->required();
  pull->add_flag("--recursive", recursive);
  auto* info = app.add_subcommand("info", "connect and report remote OS");
  add_conn_args(info, conn);
  auto* stream = app.add_subcommand(
      "stream",
      "run a continuous command (tail -f / slog2info) and print lines live, with optional match + save");
  add_conn_args(stream, conn);
  stream->add_option("--match", match, "regex to flag matching lines");
  stream->add_option("--save", save, "tee output to this local file");
  stream->add_flag("--stop-on-match", stop_on_match);
  stream->prefix_command();

  // Port forwards, keys.
  std::vector<std::string> local_specs, remote_specs;
  auto* forward = app.add_subcommand("forward", "forward ports through the connection until Ctrl+C");
  add_conn_args(forward, conn);
  forward->add_option("-L", local_specs, "[BIND:]PORT:HOST:HOSTPORT, as with ssh -L")->take_all();
  forward->add_option("-R", remote_specs, "PORT:HOST:HOSTPORT, as with ssh -R")->take_all();
  std::string key_path;
  int bits = 3072;
  std::string comment = "corvane";
  bool ask_passphrase = false;
  auto* keygen = app.add_subcommand("keygen", "generate an RSA key pair (PATH and PATH.pub)");
  keygen->add_option("path", key_path)->required();
  keygen->add_option("--bits", bits);
  keygen->add_option("--comment", comment);
  keygen->add_flag("--passphrase", ask_passphrase, "protect the key with a passphrase (hidden input)");
  std::optional<std::string> pub_file;
  auto* copy_id = app.add_subcommand("copy-id", "install a public key in the remote authorized_keys");
  add_conn_args(copy_id, conn);
  copy_id->add_option("--pub", pub_file, "public key file (default: your ~/.ssh key)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  CLI::App* sub = app.get_subcommands().front();
  if (sub == run || sub == stream) words = sub->remaining();

  if (sub == forward) {
    // Bad specs are usage errors, found before anything connects.
    try {
      if (local_specs.empty() && remote_specs.empty()) throw std::invalid_argument("Give at least one -L or -R.");
      for (const auto& spec : local_specs) {
        auto parts = split_spec(spec);
        if (parts.size() != 3 && parts.size() != 4) throw std::invalid_argument("Bad -L " + quoted(spec));
        for (std::size_t i = parts.size() - 3; i < parts.size(); i += 2) to_port(parts[i], spec);
      }
      for (const auto& spec : remote_specs) {
        auto parts = split_spec(spec);
        if (parts.size() != 3) throw std::invalid_argument("Bad -R " + quoted(spec));
        to_port(parts[0], spec);
        to_port(parts[2], spec);
      }
    } catch (const std::invalid_argument& e) {
      std::cerr << e.what() << "\n";
      return 2;
    }
  }

  if (sub == keygen) {
    try {
      std::optional<Secret> passphrase;
      if (ask_passphrase) passphrase = prompt_hidden("Passphrase for " + key_path + ": ");
      std::cout << generate_keypair(key_path, {.bits = bits, .passphrase = passphrase, .comment = comment})
                << "\n";
      return 0;
    } catch (const std::exception& e) {
      std::cerr << error_kind(e) << ": " << e.what() << "\n";
      return 1;
    }
  }

  // Blocked before any thread starts, so only the waiter ever sees SIGINT.
  std::optional<InterruptStop> interrupt;
  if (sub == stream || sub == forward) interrupt.emplace();

  try {
    SSHHandler h(build_config(conn));
    int status = 0;
    {
      auto scope = h.scoped();
      if (sub == run) {
        std::string command = join_words(words);
        if (command.empty()) {
          std::cerr << "No command given.\n";
          return 2;
        }
        auto r = h.run(command, {.timeout = conn.timeout});
        if (conn.json) {
          print_json(r->as_dict());
        } else {
          std::cout << r->stdout_text << std::flush;
          std::cerr << r->stderr_text << std::flush;
        }
        status = r->exit_code;
      } else if (sub == push || sub == pull) {
        auto r = sub == push ? h.push(local, remote, {.recursive = recursive})
                             : h.pull(remote, local, {.recursive = recursive});
        if (conn.json) print_json(r->as_dict());
        else std::cout << *r << "\n";
      } else if (sub == info) {
        std::string os = h.detect_os();
        bool connected = h.is_connected();
        if (conn.json) {
          Json j;
          j["host"] = conn.host;
          j["remote_os"] = os;
          j["connected"] = connected;
          print_json(j);
        } else {
          std::cout << "{'host': " << quoted(conn.host) << ", 'remote_os': " << quoted(os)
                    << ", 'connected': " << repr_bool(connected) << "}\n";
        }
      } else if (sub == forward) {
        std::vector<LocalForward> locals;
        std::vector<RemoteForward> remotes;
        for (const auto& spec : local_specs) {
          auto parts = split_spec(spec);
          if (parts.size() != 3 && parts.size() != 4) throw std::invalid_argument("Bad -L " + quoted(spec));
          bool bind = parts.size() == 4;
          locals.push_back(*h.forward_local(parts[bind ? 2 : 1], to_port(parts[bind ? 3 : 2], spec),
                                            {.local_port = to_port(parts[bind ? 1 : 0], spec),
                                             .local_host = bind ? parts[0] : "127.0.0.1"}));
          std::cout << locals.back().str() << "\n" << std::flush;
        }
        for (const auto& spec : remote_specs) {
          auto parts = split_spec(spec);
          if (parts.size() != 3) throw std::invalid_argument("Bad -R " + quoted(spec));
          remotes.push_back(*h.forward_remote(to_port(parts[0], spec), parts[1], to_port(parts[2], spec)));
          std::cout << remotes.back().str() << "\n" << std::flush;
        }
        auto token = interrupt->token();
        while (!token.stop_requested() && h.is_connected())
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!token.stop_requested()) throw SSHConnectionError("Connection to " + conn.host + " lost.");
      } else if (sub == copy_id) {
        std::string file = pub_file ? *pub_file : default_public_key();
        bool ok = *h.copy_id({.public_key_file = file});
        std::cout << (ok ? "Key installed for " : "Could not install the key for ")
                  << login_of(conn.user, conn.domain) << "@" << conn.host << " (" << file << ").\n";
        status = ok ? 0 : 1;
      } else if (sub == stream) {
        std::string command = join_words(words);
        if (command.empty()) {
          std::cerr << "No command given.\n";
          return 2;
        }
        std::cerr << "Streaming " << quoted(command) << " (Ctrl+C to stop)...\n";
        StreamOptions o{.on_line = [](const std::string& l) { std::cout << l << "\n" << std::flush; },
                        .stop_on_match = stop_on_match,
                        .save_to = save,
                        .append = true,
                        .stop_event = interrupt->token()};
        if (match) o.match = *match;
        auto summary = h.stream(command, std::move(o));
        if (match && !interrupt->interrupted())
          std::cerr << "\n[" << summary->matches.size() << " matched lines]\n";
      }
    }
    return status;
  } catch (const SSHError& e) {
    std::cerr << "ERROR: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << error_kind(e) << ": " << e.what() << "\n";
    return 1;
  }
}
