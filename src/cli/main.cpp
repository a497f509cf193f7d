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

#include "common.hpp"
#include "corvane/corvane.hpp"
#include "multi.hpp"

using namespace corvane;
using namespace corvane::cli;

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
  auto* multi = add_multi_command(app, conn);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  CLI::App* sub = app.get_subcommands().front();
  if (sub == run || sub == stream) words = sub->remaining();
  if (sub == multi) return run_multi(conn);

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
      if (ask_passphrase) passphrase = prompt_password("Passphrase for " + key_path + ": ");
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
