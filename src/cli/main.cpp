// The corvane command line: one subcommand per invocation, results on
// standard output, narration and errors on standard error.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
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

#include "common.hpp"
#include "corvane/corvane.hpp"
#include "multi.hpp"

using namespace corvane;
using namespace corvane::cli;

namespace {

// `setup-server` skips the parser (see setup_server_words).
int setup_server(const std::vector<std::string>& rest) {
  // Errors from the setup script become an error-kind line and status 1, as in the other non-SSH
  // subcommands.
  try {
    return setup_server_main(setup_server_words(rest));
  } catch (const std::exception& e) {
    std::cerr << error_kind(e) << ": " << e.what() << "\n";
    return 1;
  }
}

int store_credential(const std::string& user, const std::optional<std::string>& domain, const std::string& service) {
  std::string login = login_of(user, domain);
  CredentialStore store(service);
  // The prompt comes before the vault is opened for writing; a failure here reaches the caller's
  // reported wrapper.
  store.set(login, prompt_password("Password to store for " + login + ": "));
  std::cout << "Stored credential for " << quoted(login) << " in service " << quoted(service) << ".\n";
  return 0;
}

int list_serial() {
  for (const auto& port : list_serial_ports()) std::cout << serial_port_line(port) << "\n";
  return 0;
}

struct MonitorArgs {
  std::string port;
  int baud = 115200;
  std::optional<std::string> match, save;
  bool stop_on_match = false;
  std::optional<double> timeout;
};

// Opens the port, streams its lines to standard output through a LineWriter and reports the match
// count. The inner block ends the handler and the writer before the count is printed.
int serial_monitor(const MonitorArgs& m, InterruptStop& interrupt) {
  std::cerr << "Monitoring " << m.port << " @ " << m.baud << " (Ctrl+C to stop)...\n";
  StreamSummary summary;
  {
    SerialHandler h(m.port, m.baud, {.quiet = true});
    auto scope = h.scoped();
    LineWriter out;
    // Lines are batched; on_drained flushes them whenever the stream has handed out all it
    // received, so a quiet port still shows its last lines at once.
    StreamOptions o{.on_line = [&out](const std::string& l) { out.line(l); },
                    .stop_on_match = m.stop_on_match,
                    .save_to = m.save,
                    .append = true,
                    .timeout = m.timeout,
                    .stop_event = interrupt.token(),
                    .on_drained = [&out] { out.flush(); }};
    if (m.match) o.match = *m.match;
    summary = *h.stream(std::move(o));
    out.flush();
  }
  // After Ctrl+C the count is left out, so the stream ends quietly.
  if (m.match && !interrupt.interrupted()) std::cerr << "\n[" << summary.matches.size() << " matched lines]\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a closed pipe fails with an error instead of ending the
  // process; LineWriter then drops the rest of its batch.
  std::signal(SIGPIPE, SIG_IGN);
  // setup-server is handed on before CLI11 parses anything, so its words are never checked by the
  // parser; setup_server_words picks out what it needs.
  if (argc >= 2 && std::string(argv[1]) == "setup-server")
    return setup_server(std::vector<std::string>(argv + 2, argv + argc));

  CLI::App app{"Extensive SSH/SFTP/SCP handler CLI", "corvane"};
  app.set_version_flag("--version", std::string("corvane ") + VERSION);
  // Exactly one subcommand per invocation; none, or two, is a parse error.
  app.require_subcommand(1);
  app.failure_message(CLI::FailureMessage::help);

  // One ConnArgs serves every SSH subcommand, since only one of them is parsed per run.
  ConnArgs conn;
  std::vector<std::string> words;
  std::string local, remote;
  bool recursive = false;
  std::optional<std::string> match, save;
  bool stop_on_match = false;

  std::string cred_user, cred_service = "corvane";
  std::optional<std::string> cred_domain;
  auto* store_cred = app.add_subcommand("store-credential", "save a password to the OS vault");
  store_cred->add_option("--user", cred_user)->required();
  store_cred->add_option("--domain", cred_domain);
  store_cred->add_option("--service", cred_service);

  auto* run = app.add_subcommand("run", "execute a remote command");
  add_conn_args(run, conn);
  // prefix_command stops option parsing at the first unknown word, so the remote command keeps its
  // own dashes; the words are collected from remaining() after parsing.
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

  auto* list_ports = app.add_subcommand("list-serial", "list available serial/COM ports");
  MonitorArgs mon;
  auto* monitor = app.add_subcommand("serial-monitor", "monitor a serial/COM port live, with match + save");
  monitor->add_option("--port", mon.port, "e.g. COM5 or /dev/ttyUSB0")->required();
  monitor->add_option("--baud", mon.baud);
  monitor->add_option("--match", mon.match, "regex to flag matching lines");
  monitor->add_option("--save", mon.save, "tee output to this local file");
  monitor->add_flag("--stop-on-match", mon.stop_on_match);
  monitor->add_option("--timeout", mon.timeout);
  // Listed for the help only: main() hands these words on before parsing.
  auto* setup = app.add_subcommand(
      "setup-server", "install & start OpenSSH Server on THIS Windows machine (self-elevates to Administrator)");
  bool install_toolkit = false;
  int setup_port = 22;
  setup->add_flag("--install-toolkit", install_toolkit,
                  "also install the toolkit with its WinRM support on this machine");
  setup->add_option("--port", setup_port);

  // Port forwards, keys, fleets.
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
  auto* multi = add_multi_command(app, conn);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version give 0 from app.exit; any other parse error becomes status 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  CLI::App* sub = app.get_subcommands().front();
  // Only run and stream collect trailing words.
  if (sub == run || sub == stream) words = sub->remaining();

  // Errors outside the SSH subcommands end with their kind and message.
  auto reported = [](auto&& action) {
    try {
      return action();
    } catch (const std::exception& e) {
      std::cerr << error_kind(e) << ": " << e.what() << "\n";
      return 1;
    }
  };
  if (sub == store_cred) return reported([&] { return store_credential(cred_user, cred_domain, cred_service); });
  if (sub == list_ports) return reported(list_serial);
  if (sub == monitor) {
    // Built before serial_monitor starts any threads, so SIGINT is blocked and only the waiter
    // sees it. Its destructor wakes and joins the waiter after the monitor returns.
    InterruptStop interrupt;
    return reported([&] { return serial_monitor(mon, interrupt); });
  }
  if (sub == setup) return setup_server({});  // not reached: handled before parsing
  // multi does its own error handling and status codes.
  if (sub == multi) return run_multi(conn);

  if (sub == forward) {
    // Bad specs are usage errors, found before anything connects.
    try {
      // Specs are checked before the connection is built, so a typo fails with status 2 and no
      // password prompt.
      if (local_specs.empty() && remote_specs.empty()) throw std::invalid_argument("Give at least one -L or -R.");
      for (const auto& spec : local_specs) {
        auto parts = split_spec(spec);
        if (parts.size() != 3 && parts.size() != 4) throw std::invalid_argument("Bad -L " + quoted(spec));
        for (std::size_t i = parts.size() - 3; i < parts.size(); i += 2) to_port(parts[i], spec);
      }
      for (const auto& spec : remote_specs) {
        auto parts = split_spec(spec);
        // -R takes exactly PORT:HOST:HOSTPORT; a bind address is not accepted.
        if (parts.size() != 3) throw std::invalid_argument("Bad -R " + quoted(spec));
        to_port(parts[0], spec);
        to_port(parts[2], spec);
      }
    } catch (const std::invalid_argument& e) {
      // Usage errors print just the message, with no kind prefix.
      std::cerr << e.what() << "\n";
      return 2;
    }
  }

  if (sub == keygen) {
    return reported([&] {
      std::optional<Secret> passphrase;
      // The passphrase is asked only with --passphrase; without it the key is written unprotected.
      if (ask_passphrase) passphrase = prompt_password("Passphrase for " + key_path + ": ");
      std::cout << generate_keypair(key_path, {.bits = bits, .passphrase = passphrase, .comment = comment})
                << "\n";
      return 0;
    });
  }

  // Blocked before any thread starts, so only the waiter ever sees SIGINT.
  std::optional<InterruptStop> interrupt;
  // Only stream and forward take over SIGINT; the other subcommands keep the default Ctrl+C
  // behaviour and never use interrupt.
  if (sub == stream || sub == forward) interrupt.emplace();

  try {
    // build_config may prompt, or throw ExitStatus for a missing vault entry, which is caught
    // below.
    SSHHandler h(build_config(conn));
    int status = 0;
    {
      auto scope = h.scoped();
      if (sub == run) {
        std::string command = join_words(words);
        // A command of no words or only spaces ends with status 2 before anything runs.
        if (command.empty()) {
          std::cerr << "No command given.\n";
          return 2;
        }
        auto r = h.run(command, {.timeout = conn.timeout});
        // JSON prints the whole result; otherwise the remote output goes unchanged to the matching
        // local streams.
        if (conn.json) {
          print_json(r->as_dict());
        } else {
          std::cout << r->stdout_text << std::flush;
          std::cerr << r->stderr_text << std::flush;
        }
        // The remote exit code becomes this program's status.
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
          // The plain form is printed as a dictionary literal with quoted strings.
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
          // Each forward is printed and flushed as soon as it is open, so a reader of standard
          // output sees it before the wait begins.
          std::cout << locals.back().str() << "\n" << std::flush;
        }
        for (const auto& spec : remote_specs) {
          auto parts = split_spec(spec);
          if (parts.size() != 3) throw std::invalid_argument("Bad -R " + quoted(spec));
          remotes.push_back(*h.forward_remote(to_port(parts[0], spec), parts[1], to_port(parts[2], spec)));
          std::cout << remotes.back().str() << "\n" << std::flush;
        }
        auto token = interrupt->token();
        // Polls every 100 ms until Ctrl+C or until the connection drops.
        while (!token.stop_requested() && h.is_connected())
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // A drop without Ctrl+C is reported as an error with status 1 from the handlers below.
        if (!token.stop_requested()) throw SSHConnectionError("Connection to " + conn.host + " lost.");
      } else if (sub == copy_id) {
        // default_public_key throws when ~/.ssh has no readable key; the generic handler prints it
        // with status 1.
        std::string file = pub_file ? *pub_file : default_public_key();
        bool ok = *h.copy_id({.public_key_file = file});
        std::cout << (ok ? "Key installed for " : "Could not install the key for ")
                  << login_of(conn.user, conn.domain) << "@" << conn.host << " (" << file << ").\n";
        // A refused install prints its line on standard output and ends with status 1.
        status = ok ? 0 : 1;
      } else if (sub == stream) {
        std::string command = join_words(words);
        if (command.empty()) {
          std::cerr << "No command given.\n";
          return 2;
        }
        std::cerr << "Streaming " << quoted(command) << " (Ctrl+C to stop)...\n";
        LineWriter out;
        // Same batching as serial-monitor: lines flush when the stream is drained or the batch
        // grows large.
        StreamOptions o{.on_line = [&out](const std::string& l) { out.line(l); },
                        .stop_on_match = stop_on_match,
                        .save_to = save,
                        .append = true,
                        .stop_event = interrupt->token(),
                        .on_drained = [&out] { out.flush(); }};
        if (match) o.match = *match;
        auto summary = h.stream(command, std::move(o));
        out.flush();
        if (conn.json) {
          print_json(summary->as_dict());
        } else if (!interrupt->interrupted()) {
          std::cerr << "\n[" << (match ? std::to_string(summary->matches.size()) + " matched lines, " : "")
                    << "exit status "
                    << (summary->exit_status ? std::to_string(*summary->exit_status) : std::string(ABSENT))
                    << ", ended by " << stream_end_name(summary->reason) << "]\n";
        }
      }
    }
    return status;
  } catch (const ExitStatus& e) {
    return e.status;
  } catch (const SSHError& e) {
    // SSH errors print with an "ERROR:" prefix instead of their kind.
    std::cerr << "ERROR: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << error_kind(e) << ": " << e.what() << "\n";
    return 1;
  }
}
