#pragma once
// FTPHandler: plain FTP and explicit FTPS (AUTH TLS) to servers without SSH,
// shaped like the SSH handler: a settings record in, raise-on-error or safe
// mode, masked log lines and TransferResult records.
//
//   corvane::FTPHandler ftp({.host = "10.0.0.5", .username = "lab",
//                            .password = corvane::Secret("pw"), .use_tls = true});
//   auto scope = ftp.scoped();                  // connects; disconnects when it ends
//   ftp.push("build/fw.bin", "incoming/fw.bin");
//   for (auto& name : *ftp.listdir("incoming")) std::cout << name << "\n";

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/config.hpp"
#include "corvane/errors.hpp"
#include "corvane/results.hpp"

namespace spdlog {
class logger;
}

namespace corvane {

enum class LogLevel;  // defined in ssh_handler.hpp

// An error reply of the server (4xx or 5xx). The message is the reply text as
// the server sent it, for example "550 Failed to open file.".
class FTPReplyError : public FTPError {
 public:
  FTPReplyError(int code, const std::string& reply) : FTPError(reply), code_(code) {}
  const char* kind() const noexcept override { return "FTPReplyError"; }
  int code() const noexcept { return code_; }
  // 5xx: the server will answer the same way again.
  bool permanent() const noexcept { return code_ >= 500; }

 private:
  int code_;
};

namespace detail {
class FtpClient;
}

struct FTPHandlerOptions {
  std::function<void(const std::string&)> log_callback;  // receives "[LEVEL] message"
  std::shared_ptr<spdlog::logger> logger;                // default: "ftp_handler.{host}"
  bool safe = false;
};

struct FTPPushOptions {
  // Called after each block is sent, with that block's bytes.
  std::function<void(std::string_view block)> callback;
  std::optional<bool> safe;
};

struct FTPPullOptions {
  // Called after each received block is written, with its length in bytes.
  std::function<void(std::int64_t length)> callback;
  std::optional<bool> safe;
};

class FTPHandler {
 public:
  // Disconnected until connect().
  explicit FTPHandler(FTPConfig config, FTPHandlerOptions options = {});
  ~FTPHandler();
  FTPHandler(const FTPHandler&) = delete;
  FTPHandler& operator=(const FTPHandler&) = delete;

  const FTPConfig& config() const noexcept { return config_; }
  bool safe_default() const noexcept { return safe_; }
  bool is_connected() const noexcept { return client_ != nullptr; }

  // Connects, secures the control connection first with use_tls, logs in and
  // (with TLS) protects the data connections.
  OperationResult<FTPHandler*> connect(std::optional<bool> safe = std::nullopt);
  // Sends QUIT when connected; idempotent, never throws.
  void disconnect() noexcept;
  void close() noexcept { disconnect(); }

  // Names as the server's NLST returns them.
  OperationResult<std::vector<std::string>> listdir(const std::string& path = ".",
                                                    std::optional<bool> safe = std::nullopt);
  // These return the server's reply text, e.g. "250 Directory successfully changed.".
  OperationResult<std::string> cwd(const std::string& path, std::optional<bool> safe = std::nullopt);
  OperationResult<std::string> remove(const std::string& path, std::optional<bool> safe = std::nullopt);
  OperationResult<std::string> rmdir(const std::string& path, std::optional<bool> safe = std::nullopt);
  OperationResult<std::string> rename(const std::string& old_path, const std::string& new_path,
                                      std::optional<bool> safe = std::nullopt);
  // The current remote directory.
  OperationResult<std::string> pwd(std::optional<bool> safe = std::nullopt);
  // The created directory's path as the server reports it.
  OperationResult<std::string> mkdir(const std::string& path, std::optional<bool> safe = std::nullopt);
  // Bytes, or absent when the reply is not a size.
  OperationResult<std::optional<std::int64_t>> size(const std::string& path,
                                                    std::optional<bool> safe = std::nullopt);
  // SIZE; on a 5xx answer, whether the parent's listing holds `path` as given.
  OperationResult<bool> exists(const std::string& path, std::optional<bool> safe = std::nullopt);

  // Single files, streamed block by block in binary mode.
  OperationResult<TransferResult> push(const std::string& local_path, const std::string& remote_path,
                                       FTPPushOptions options = {});
  OperationResult<TransferResult> pull(const std::string& remote_path, const std::string& local_path,
                                       FTPPullOptions options = {});

  // Scoped use: connects now (raising on failure, also in safe mode) and
  // disconnects when the returned object goes away.
  class Scope {
   public:
    explicit Scope(FTPHandler& h);
    ~Scope();
    Scope(Scope&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    Scope& operator=(Scope&&) = delete;
    FTPHandler& handler() const { return *h_; }

   private:
    FTPHandler* h_;
  };
  [[nodiscard]] Scope scoped() { return Scope(*this); }

  // Masks the password, then logs and hands "[LEVEL] message" to the callback.
  void _emit(LogLevel level, const std::string& message) const;
  spdlog::logger& log() const noexcept { return *log_; }
  // "<FTPHandler ftp://anonymous@host:21 connected>"
  std::string repr() const;

 private:
  template <class F>
  auto guard(const std::string& action, std::optional<bool> safe, F&& operation)
      -> OperationResult<std::invoke_result_t<F>>;
  detail::FtpClient& require();

  FTPConfig config_;
  std::function<void(const std::string&)> log_callback_;
  std::shared_ptr<spdlog::logger> log_;
  bool safe_;
  std::unique_ptr<detail::FtpClient> client_;
};

}  // namespace corvane
