#pragma once
// SSHHandler: one SSH connection to one host, returning result records.
//
//   corvane::SSHHandler h({.host = "10.0.0.5", .username = "root", .password = "pw"});
//   auto scope = h.scoped();              // connects; disconnects when it ends
//   std::cout << h.run("uname -a")->stdout_text;
//
// Raise mode (the default) throws errors of the SSHError tree; safe mode
// (HandlerOptions::safe, or the per-call .safe) returns failed OperationResults.

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/config.hpp"
#include "corvane/forward.hpp"
#include "corvane/winrm.hpp"
#include "corvane/errors.hpp"
#include "corvane/results.hpp"
#include "corvane/serial.hpp"
#include "corvane/sftp.hpp"
#include "corvane/shell.hpp"
#include "corvane/stream.hpp"

namespace spdlog {
class logger;
}

namespace corvane {

namespace detail {
class Transport;
struct Connection;
struct HandlerAccess;
}  // namespace detail

enum class LogLevel { Debug, Info, Warning, Error };
std::string_view level_name(LogLevel level);  // "DEBUG", "INFO", "WARNING", "ERROR"

using LogCallback = std::function<void(const std::string&)>;
using Environment = std::map<std::string, std::string>;

struct HandlerOptions {
  LogCallback log_callback;                 // receives "[LEVEL] message" at every level
  std::shared_ptr<spdlog::logger> logger;   // used unchanged when given
  bool safe = false;
  bool quiet = false;
};

struct RunOptions {
  std::optional<double> timeout;  // seconds; absent: the config's command_timeout
  bool check = false;
  bool get_pty = false;
  std::optional<Environment> environment;
  std::string encoding = "utf-8";
  std::optional<bool> safe;
};

struct RunManyOptions {
  bool stop_on_error = true;
  std::optional<double> timeout;
  bool get_pty = false;
  std::optional<Environment> environment;
  std::string encoding = "utf-8";
};

struct LocalForwardOptions {
  int local_port = 0;
  std::string local_host = "127.0.0.1";
  std::optional<bool> safe;
};

struct ForwardOptions {
  std::optional<bool> safe;
};

struct CopyIdOptions {
  std::optional<std::string> public_key;       // the key line itself
  std::optional<std::string> public_key_file;  // its content wins over public_key
  std::optional<bool> safe;
};

struct BootstrapOptions {
  bool set_powershell_default = false;
  std::optional<bool> safe;
};

struct ConnectOptions {
  std::optional<bool> safe;
  // Cancels the connect (TCP connect, banner, login, back-off, diagnosis).
  std::stop_token stop;
};

// Outcome of diagnose(): keys "host", "port", "ssh_open", "rdp_open", "reachable", "verdict".
struct Diagnosis {
  std::string host;
  int port = 22;
  bool ssh_open = false;
  bool rdp_open = false;
  bool reachable = false;
  std::string verdict;
  Json as_dict() const;
};

// Thread safety: one handler may be shared by many threads. Each operation
// runs on its own channel of the one connection and holds its own reference to
// it, so disconnect() from any thread makes running operations fail with
// SSHConnectionError (never crash); with auto_reconnect one thread reconnects
// and the others wait for it. The handler must outlive the calls made on it.
class SSHHandler {
 public:
  explicit SSHHandler(SSHConfig config, HandlerOptions options = {});
  explicit SSHHandler(std::shared_ptr<const SSHConfig> config, HandlerOptions options = {});
  ~SSHHandler();
  SSHHandler(const SSHHandler&) = delete;
  SSHHandler& operator=(const SSHHandler&) = delete;

  const SSHConfig& config() const noexcept { return *config_; }
  bool safe_default() const noexcept { return safe_; }

  // ---- connection -------------------------------------------------------
  // Connects (replacing a live connection). A stop token given in the options
  // (or a disconnect() from another thread) cancels it within a second.
  OperationResult<SSHHandler*> connect(ConnectOptions options = {});
  void disconnect();
  void close() { disconnect(); }
  bool is_connected() const;
  // Reachability pre-flight; never connects and never raises for an unreachable host.
  Diagnosis diagnose(std::stop_token stop = {});
  static bool _port_open(const std::string& host, int port, double timeout = 3.0);

  // Scoped use: connects now (raising on failure, also in safe mode) and
  // disconnects when the returned object goes away.
  class Scope {
   public:
    explicit Scope(SSHHandler& h);
    ~Scope();
    Scope(Scope&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    Scope& operator=(Scope&&) = delete;
    SSHHandler& handler() const { return *h_; }

   private:
    SSHHandler* h_;
  };
  [[nodiscard]] Scope scoped() { return Scope(*this); }

  // ---- remote OS ----------------------------------------------------------
  std::string detect_os();
  bool is_windows() { return detect_os() == "windows"; }

  // ---- commands -----------------------------------------------------------
  OperationResult<CommandResult> run(const std::string& command, RunOptions options = {});
  std::vector<CommandResult> run_many(const std::vector<std::string>& commands,
                                      RunManyOptions options = {});
  static std::string _ps_encode(std::string_view script);

  // ---- live output, sudo and shells ----------------------------------------
  // A line source over a remote command; nothing starts until the first line
  // is asked for. Not wrapped in safe mode.
  std::unique_ptr<LineSource> iter_lines(const std::string& command, IterLinesOptions options = {});
  OperationResult<StreamSummary> stream(const std::string& command, StreamOptions options = {});
  // Runs "sudo -S -p '<nonce>' command" on a PTY and types the password only
  // when that prompt shows; a second prompt is a refusal (exit code -1). Without
  // a timeout, sudo may take the settings' command_timeout to ask.
  OperationResult<CommandResult> sudo(const std::string& command, SudoOptions options = {});
  OperationResult<ShellSession> open_shell(ShellOptions options = {});

  // ---- serial ports on the remote host --------------------------------------
  // COM ports (or mode "windows") through an encoded PowerShell program, other
  // devices through stty and cat. Stream and write go through stream() and
  // run(), whose safe-mode actions ("stream", "run") apply.
  OperationResult<StreamSummary> serial_stream(const std::string& device = "/dev/ttyUSB0",
                                               SerialStreamOptions options = {});
  OperationResult<CommandResult> serial_write(const std::string& device, const std::string& data,
                                              SerialWriteOptions options = {});
  OperationResult<std::vector<SerialPortInfo>> remote_serial_ports(RemoteSerialPortsOptions options = {});

  // ---- forwards, key install and WinRM bootstrap ---------------------------
  OperationResult<LocalForward> forward_local(const std::string& remote_host, int remote_port,
                                              LocalForwardOptions options = {});
  OperationResult<RemoteForward> forward_remote(int remote_port, const std::string& local_host,
                                                int local_port, ForwardOptions options = {});
  // Installs a public key in ~/.ssh/authorized_keys once; true when it is in place.
  OperationResult<bool> copy_id(CopyIdOptions options = {});
  // Switches the host's SSH server on over WinRM and waits for its port; never connects.
  OperationResult<WinRMBootstrapResult> bootstrap_sshd_via_winrm(BootstrapOptions options = {});

  // ---- SFTP and SCP ---------------------------------------------------------
  // Remote paths of these operations have every "\" turned into "/". Each call
  // waits at most the config's command_timeout (a default of ours when unset).
  OperationResult<std::vector<std::string>> listdir(const std::string& path = ".",
                                                    SFTPCallOptions options = {});
  OperationResult<std::vector<SFTPAttributes>> listdir_attr(const std::string& path = ".",
                                                            SFTPCallOptions options = {});
  OperationResult<SFTPAttributes> stat(const std::string& path, SFTPCallOptions options = {});
  OperationResult<SFTPAttributes> lstat(const std::string& path, SFTPCallOptions options = {});
  OperationResult<bool> exists(const std::string& path, SFTPCallOptions options = {});
  OperationResult<bool> isdir(const std::string& path, SFTPCallOptions options = {});
  // The absolute, canonical form of a remote path ("." gives the home folder).
  OperationResult<std::string> realpath(const std::string& path, SFTPCallOptions options = {});
  OperationResult<Unit> mkdir(const std::string& path, MkdirOptions options = {});
  OperationResult<Unit> makedirs(const std::string& path, SFTPCallOptions options = {});
  OperationResult<Unit> rmdir(const std::string& path, SFTPCallOptions options = {});
  OperationResult<Unit> remove(const std::string& path, SFTPCallOptions options = {});
  // POSIX rename: an existing new_path is replaced.
  OperationResult<Unit> rename(const std::string& old_path, const std::string& new_path,
                               SFTPCallOptions options = {});
  OperationResult<Unit> chmod(const std::string& path, int mode, SFTPCallOptions options = {});
  OperationResult<Unit> chown(const std::string& path, int uid, int gid,
                              SFTPCallOptions options = {});
  // Creates dest pointing to source (taken unchanged).
  OperationResult<Unit> symlink(const std::string& source, const std::string& dest,
                                SFTPCallOptions options = {});
  OperationResult<std::string> readlink(const std::string& path, SFTPCallOptions options = {});
  OperationResult<RemoteFile> open(const std::string& path, OpenOptions options = {});
  OperationResult<std::string> read_text(const std::string& path, TextOptions options = {});
  // Creates or truncates; returns the number of characters of data.
  OperationResult<std::size_t> write_text(const std::string& path, const std::string& data,
                                          TextOptions options = {});
  RemoteWalk walk(const std::string& remote_path);
  // Files and trees; each transfer runs on an SFTP channel of its own, so
  // several may run at once on one handler. A stop token in the options
  // cancels a transfer (SSHCancelledError) and leaves no partial file.
  OperationResult<TransferResult> push(const std::string& local_path, const std::string& remote_path,
                                       TransferOptions options = {});
  OperationResult<TransferResult> pull(const std::string& remote_path, const std::string& local_path,
                                       TransferOptions options = {});
  static bool scp_available();
  // Remote paths are used as given (no "\" replacement).
  OperationResult<TransferResult> scp_push(const std::string& local_path,
                                           const std::string& remote_path, SCPOptions options = {});
  OperationResult<TransferResult> scp_pull(const std::string& remote_path,
                                           const std::string& local_path, SCPOptions options = {});

  // "<SSHHandler user@host:22 connected>"
  std::string str() const;
  std::string repr() const { return str(); }

 private:
  friend struct ConnectSteps;
  friend struct detail::HandlerAccess;

  // ---- the frame shared by every operation ----
  void _emit(LogLevel level, const std::string& message) const;
  template <class F>
  auto _guard(const std::string& action, std::optional<bool> safe, F&& operation)
      -> OperationResult<std::invoke_result_t<F>> {
    return run_guarded(action, safe.value_or(safe_), std::forward<F>(operation),
                       [this](const std::string& line) { _emit(LogLevel::Error, line); });
  }
  // The transport of a live connection, reconnecting first under
  // auto_reconnect (one thread reconnects, the others wait for it).
  std::shared_ptr<detail::Transport> _live_transport();
  std::shared_ptr<detail::Transport> _current_transport() const;
  void _ensure_connected() { _live_transport(); }
  CommandResult _run(const std::string& command, std::optional<double> timeout, bool check,
                     bool get_pty, const std::optional<Environment>& environment,
                     const std::string& encoding);
  // Connects and installs the new connection; one connect at a time.
  void _connect_with_retries(const std::stop_token& stop);
  // Called with state_mu_ held by lk and no connect running: makes this thread
  // the one that connects, replacing the current connection.
  void _connect_locked(std::unique_lock<std::mutex>& lk, const std::stop_token& stop);
  std::shared_ptr<detail::Connection> _make_connection(const std::stop_token& stop);
  // The handler's shared SFTP client: opened on first need, replaced when the
  // connection is or when a request on it timed out.
  std::shared_ptr<detail::SftpClient> _sftp();
  bool _remote_exists(const std::string& path);
  bool _remote_is_dir(const std::string& path);
  void _mkdir_p(const std::string& remote_dir);
  // The nested handler of the jump host, while one exists.
  SSHHandler* _jump_handler() const;

  std::shared_ptr<const SSHConfig> config_;
  bool safe_ = false;
  LogCallback log_callback_;
  std::shared_ptr<spdlog::logger> log_;
  std::vector<std::string> secrets_;  // masked out of every log line

  // Connection state, all under state_mu_.
  mutable std::mutex state_mu_;
  std::condition_variable state_cv_;
  std::shared_ptr<detail::Connection> conn_;
  bool connecting_ = false;              // a thread is (re)connecting
  std::uint64_t connect_round_ = 0;      // counts finished connect attempts
  std::exception_ptr last_connect_error_;
  std::stop_source connect_stop_;        // disconnect() cancels a connect in progress
  bool bootstrap_attempted_ = false;
  std::optional<std::string> remote_os_;

  std::mutex sftp_mu_;  // guards the opening and forgetting of sftp_
  std::shared_ptr<detail::SftpClient> sftp_;
};

std::ostream& operator<<(std::ostream& os, const SSHHandler& h);

}  // namespace corvane
