// FTPHandler: the FTP operations over our own client, in raise or safe mode,
// with the password masked out of every log line.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "corvane/ftp.hpp"
#include "corvane/secret.hpp"
#include "corvane/ssh_handler.hpp"
#include "ftp/client.hpp"
#include "logging.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed seconds as a fraction, measured on the steady clock so a change of wall-clock time does
// not distort transfer durations.
double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The message is the errno text, a colon and the path as quoted() renders it; errno is passed in,
// so it is captured before any further call can overwrite it.
[[noreturn]] void throw_local(const std::string& path, int err) {
  throw FTPError(std::string(std::strerror(err)) + ": " + quoted(path));
}

// A local file descriptor that closes itself.
class LocalFile {
 public:
  LocalFile(const std::string& path, int flags) : path_(path) {
    // O_CLOEXEC keeps the descriptor out of programs started by exec; mode 0644 only matters when
    // the flags include O_CREAT and the file is created.
    fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd_ < 0) throw_local(path, errno);
  }
  ~LocalFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  std::size_t read(char* buf, std::size_t cap) {
    // Retries a read interrupted by a signal; it returns 0 at end of file and throws on any other
    // error.
    for (;;) {
      ssize_t n = ::read(fd_, buf, cap);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) throw_local(path_, errno);
    }
  }
  void write(const char* data, std::size_t n) {
    // write may accept fewer bytes than asked: for 10000 bytes of which 4096 are taken, the loop
    // goes on with the other 5904.
    while (n > 0) {
      ssize_t w = ::write(fd_, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw_local(path_, errno);
      }
      data += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  // Reports a failed final write (a full disk on a network file system).
  void close() {
    int fd = fd_;
    // fd_ is cleared before closing, so the destructor never closes the descriptor a second time,
    // even when close fails and throws.
    fd_ = -1;
    if (::close(fd) != 0) throw_local(path_, errno);
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// "a/b/c" -> "a/b", "c" -> ".", "/c" -> "/".
std::string parent_of(const std::string& path) {
  // A trailing slash is kept out of the result: for "a/" rfind finds index 1, and substr(0, 1)
  // gives "a".
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

template <class F>
auto FTPHandler::guard(const std::string& action, std::optional<bool> safe, F&& operation)
    -> OperationResult<std::invoke_result_t<F>> {
  // With no per-call choice, the handler's own safe_ mode is used; error lines go through _emit,
  // so they are masked and also reach the log callback.
  return run_guarded(action, safe.value_or(safe_), std::forward<F>(operation),
                     [this](const std::string& line) { _emit(LogLevel::Error, line); });
}

FTPHandler::FTPHandler(FTPConfig config, FTPHandlerOptions options)
    : config_(std::move(config)),
      log_callback_(std::move(options.log_callback)),
      log_(std::move(options.logger)),
      safe_(options.safe) {
  // Without a logger, the registry logger "ftp_handler.<host>" is used at INFO with no name in its
  // lines; handlers for the same host therefore share one logger.
  if (!log_) {
    log_ = detail::named_logger("ftp_handler." + config_.host, false, false);
  } else if (log_->sinks().empty()) {
    // A logger passed in without any output gets the console output, and
    // only then the INFO threshold.
    log_->sinks() = detail::named_logger("ftp_handler." + config_.host, false, false)->sinks();
    log_->set_level(spdlog::level::info);
  }
}

FTPHandler::~FTPHandler() { disconnect(); }

void FTPHandler::_emit(LogLevel level, const std::string& message) const {
  // The password is masked before the text reaches either the logger or the callback, which gets
  // it prefixed with the level, as "[INFO] Connected to ...".
  std::string masked = mask(message, std::vector<std::optional<Secret>>{config_.password});
  log_->log(detail::to_spdlog(level), "{}", masked);
  if (log_callback_) {
    try {
      log_callback_("[" + std::string(level_name(level)) + "] " + masked);
    } catch (...) {
      // A faulty callback never breaks an operation.
    }
  }
}

detail::FtpClient& FTPHandler::require() {
  // Each operation calls this inside its guarded lambda, so this FTPError passes through guard
  // like any other failure of that operation.
  if (!client_) throw FTPError("Not connected. Call connect() first.");
  return *client_;
}

OperationResult<FTPHandler*> FTPHandler::connect(std::optional<bool> safe) {
  // AUTH TLS comes before login so the password goes over the encrypted control channel;
  // data-channel protection is requested after login, then passive mode is set.
  return guard("connect", safe, [&] {
    std::string password;
    // Stays empty when no password is configured or reveal() yields nothing.
    if (config_.password && config_.password->reveal()) password = *config_.password->reveal();
    std::unique_ptr<detail::FtpClient> client;
    try {
      // The new client is built in a local, so a failure anywhere in the sequence leaves an
      // existing connection in client_ untouched; the original exception is kept as the cause.
      client = std::make_unique<detail::FtpClient>(config_);
      client->connect();
      if (config_.use_tls) client->auth_tls();
      client->login(config_.username, password);
      if (config_.use_tls) client->protect_data();
      client->set_passive(config_.passive);
    } catch (...) {
      auto cause = std::current_exception();
      throw FTPError("FTP connect/login failed for " + config_.host + ": " + error_message(cause), cause);
    }
    // A second connect replaces the first connection.
    if (client_) client_->close();
    client_ = std::move(client);
    _emit(LogLevel::Info, "Connected to ftp://" + config_.username + "@" + config_.host + ".");
    return this;
  });
}

void FTPHandler::disconnect() noexcept {
  // Tries a polite QUIT first and falls back to closing the connection; client_ is reset either
  // way, so later calls see the handler as disconnected.
  if (!client_) return;
  try {
    client_->quit();
  } catch (...) {
    client_->close();
  }
  client_.reset();
  // The log line is wrapped because this function is noexcept and runs from the destructor.
  try {
    _emit(LogLevel::Info, "Disconnected from " + config_.host + ".");
  } catch (...) {
  }
}

OperationResult<std::vector<std::string>> FTPHandler::listdir(const std::string& path,
                                                              std::optional<bool> safe) {
  return guard("listdir", safe, [&] { return require().nlst(path); });
}

OperationResult<std::string> FTPHandler::cwd(const std::string& path, std::optional<bool> safe) {
  // An empty path is sent as "CWD ." so the command still has an argument.
  return guard("cwd", safe, [&] { return require().voidcmd("CWD " + (path.empty() ? "." : path)); });
}

OperationResult<std::string> FTPHandler::pwd(std::optional<bool> safe) {
  return guard("pwd", safe, [&] { return require().pwd(); });
}

OperationResult<std::string> FTPHandler::mkdir(const std::string& path, std::optional<bool> safe) {
  return guard("mkdir", safe, [&] { return require().mkd(path); });
}

OperationResult<std::string> FTPHandler::remove(const std::string& path, std::optional<bool> safe) {
  return guard("remove", safe, [&] { return require().dele(path); });
}

OperationResult<std::string> FTPHandler::rmdir(const std::string& path, std::optional<bool> safe) {
  return guard("rmdir", safe, [&] { return require().voidcmd("RMD " + path); });
}

OperationResult<std::string> FTPHandler::rename(const std::string& old_path, const std::string& new_path,
                                                std::optional<bool> safe) {
  return guard("rename", safe, [&] { return require().rename(old_path, new_path); });
}

OperationResult<std::optional<std::int64_t>> FTPHandler::size(const std::string& path,
                                                              std::optional<bool> safe) {
  return guard("size", safe, [&] { return require().size(path); });
}

OperationResult<bool> FTPHandler::exists(const std::string& path, std::optional<bool> safe) {
  // SIZE succeeding means a file is there; a reply error that is not permanent is rethrown, and
  // any other exception from size() propagates.
  return guard("exists", safe, [&] {
    auto& client = require();
    try {
      client.size(path);
      return true;
    } catch (const FTPReplyError& e) {
      if (!e.permanent()) throw;
    }
    // No size for it (a directory, or nothing there): look in the parent.
    try {
      // Names are compared with the whole path as given: for "a/b", the listing of "a" must
      // contain "a/b" itself. A listing failure counts as not found.
      for (const auto& name : client.nlst(parent_of(path)))
        if (name == path) return true;
    } catch (const FTPError&) {
    }
    return false;
  });
}

OperationResult<TransferResult> FTPHandler::push(const std::string& local_path,
                                                 const std::string& remote_path, FTPPushOptions o) {
  return guard("push", o.safe, [&] {
    auto& client = require();
    // Fails early, before any STOR, when the expanded local path is not a regular file.
    const std::string local = expand_user(local_path);
    std::error_code ec;
    if (!fs::is_regular_file(local, ec)) throw FTPError("Local file not found: " + local);
    const auto started = Clock::now();
    _emit(LogLevel::Info, "PUSH " + local + " -> " + remote_path);
    try {
      LocalFile file(local, O_RDONLY);
      // The first callback fills the buffer from the local file; the second sees each chunk as it
      // is sent and forwards it to the progress callback.
      client.store_binary(
          "STOR " + remote_path, [&](char* buf, std::size_t cap) { return file.read(buf, cap); },
          [&](const char* data, std::size_t n) {
            if (o.callback) o.callback(std::string_view(data, n));
          });
    } catch (...) {
      auto cause = std::current_exception();
      // Any failure, local or remote, is rewrapped with its original exception as the cause.
      throw FTPError("FTP upload failed: " + error_message(cause), cause);
    }
    const double elapsed = seconds_since(started);
    // The size is read after the transfer; if the stat fails, the result reports 0 bytes.
    auto size = static_cast<std::int64_t>(fs::file_size(local, ec));
    return TransferResult{local, remote_path, "push", "ftp", ec ? 0 : size, elapsed, 1};
  });
}

OperationResult<TransferResult> FTPHandler::pull(const std::string& remote_path,
                                                 const std::string& local_path, FTPPullOptions o) {
  return guard("pull", o.safe, [&] {
    auto& client = require();
    const std::string local = expand_user(local_path);
    const auto started = Clock::now();
    try {
      fs::path parent = fs::path(local).parent_path();
      // The parent is empty for a bare name such as "out.bin", and no directory is created then.
      if (!parent.empty()) fs::create_directories(parent);
      _emit(LogLevel::Info, "PULL " + remote_path + " -> " + local);
      // Opened (and emptied) before the transfer starts; a download that
      // fails part-way leaves what arrived.
      LocalFile file(local, O_WRONLY | O_CREAT | O_TRUNC);
      client.retrieve_binary("RETR " + remote_path, [&](const char* data, std::size_t n) {
        file.write(data, n);
        // The progress callback gets the byte count of each chunk after it has been written
        // locally.
        if (o.callback) o.callback(static_cast<std::int64_t>(n));
      });
      // Closed inside the try so that a failed close is reported as a failed download; the
      // destructor would drop that error.
      file.close();
    } catch (...) {
      auto cause = std::current_exception();
      throw FTPError("FTP download failed: " + error_message(cause), cause);
    }
    const double elapsed = seconds_since(started);
    std::error_code ec;
    auto size = static_cast<std::int64_t>(fs::file_size(local, ec));
    return TransferResult{remote_path, local, "pull", "ftp", ec ? 0 : size, elapsed, 1};
  });
}

std::string FTPHandler::repr() const {
  return "<FTPHandler ftp" + std::string(config_.use_tls ? "s" : "") + "://" + config_.username + "@" +
         config_.host + ":" + std::to_string(config_.port) +
         (is_connected() ? " connected>" : " disconnected>");
}

FTPHandler::Scope::Scope(FTPHandler& h) : h_(&h) {
  // connect() uses the handler's own mode; when the result reports failure, its stored exception
  // is rethrown, or a plain FTPError if there is none.
  auto connected = h.connect();
  if (!connected) {
    if (connected.error) std::rethrow_exception(connected.error);
    throw FTPError("connect failed");
  }
}

FTPHandler::Scope::~Scope() {
  // disconnect() is noexcept, so leaving the scope cannot throw.
  if (h_) h_->disconnect();
}

}  // namespace corvane
