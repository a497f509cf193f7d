#pragma once

#include <unistd.h>

#include <cerrno>
// Pieces shared by the corvane subcommands: the connection options, password
// resolution, configuration building and Ctrl+C handling.

#include <pthread.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "corvane/corvane.hpp"

namespace corvane::cli {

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

// Ends the invocation with `status` once its message has been printed.
struct ExitStatus : std::exception {
  explicit ExitStatus(int s) : status(s) {}
  const char* what() const noexcept override { return "exit"; }
  int status;
};

// Adds the connection options shared by the SSH subcommands.
void add_conn_args(CLI::App* sub, ConnArgs& a);
// DOMAIN\user when a domain is given, else the user.
std::string login_of(const std::string& user, const std::optional<std::string>& domain);
// The password from the vault (--use-stored) or a hidden prompt (--password).
// A missing vault entry prints the message and throws ExitStatus(2).
std::optional<Secret> resolve_password(const ConnArgs& a, const std::string& login);
SSHConfig build_config(const ConnArgs& a);
// The command words joined with single spaces, trimmed.
std::string join_words(const std::vector<std::string>& words);
std::vector<std::string> split_spec(const std::string& spec);
int to_port(const std::string& text, const std::string& spec);
std::string default_public_key();
void print_json(const Json& j);
// What `setup-server` hands to the setup script: "-InstallToolkit" when
// --install-toolkit is among the words, then "-Port" and the word after the
// first --port, as typed. Nothing else is recognised.
std::vector<std::string> setup_server_words(const std::vector<std::string>& words);
// One line of list-serial: the device padded to 12 columns, a space, the description.
std::string serial_port_line(const SerialPortInfo& port);

// Lines for standard output, written in batches: when the stream has handed
// out all it received (it calls flush), or when a batch grows large. One
// write per batch instead of one per line keeps a fast stream fast.
class LineWriter {
 public:
  ~LineWriter() { flush(); }
  void line(const std::string& text) {
    buf_ += text;
    buf_ += '\n';
    if (buf_.size() >= kBatch) flush();
  }
  void flush() {
    std::size_t done = 0;
    while (done < buf_.size()) {
      ssize_t n = ::write(STDOUT_FILENO, buf_.data() + done, buf_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // output gone: the lines have nowhere to go
      done += static_cast<std::size_t>(n);
    }
    buf_.clear();
  }

 private:
  static constexpr std::size_t kBatch = 256 * 1024;
  std::string buf_;
};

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


}  // namespace corvane::cli
