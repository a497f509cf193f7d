#pragma once
// The error tree: every error the library raises itself derives from SSHError,
// and keeps the lower-level failure it was raised from as its cause.

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace corvane {

struct CommandResult;

class SSHError : public std::runtime_error {
 public:
  explicit SSHError(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}

  // The kind's name, as shown in debug forms: "SSHTimeoutError".
  virtual const char* kind() const noexcept { return "SSHError"; }
  const std::exception_ptr& cause() const noexcept { return cause_; }
  std::string message() const { return what(); }
  // "SSHTimeoutError('Command timed out after 2.0s: ...')"
  std::string repr() const;

 private:
  std::exception_ptr cause_;
};

#define CORVANE_DECLARE_ERROR(Name, Parent)                                         \
  class Name : public Parent {                                                      \
   public:                                                                          \
    using Parent::Parent;                                                           \
    const char* kind() const noexcept override { return #Name; }                    \
  };

CORVANE_DECLARE_ERROR(SSHConnectionError, SSHError)
CORVANE_DECLARE_ERROR(SSHAuthenticationError, SSHError)
CORVANE_DECLARE_ERROR(SSHTimeoutError, SSHError)
CORVANE_DECLARE_ERROR(SSHTransferError, SSHError)
CORVANE_DECLARE_ERROR(SSHNotConnectedError, SSHError)
// An operation ended early because its stop token was set.
CORVANE_DECLARE_ERROR(SSHCancelledError, SSHError)
CORVANE_DECLARE_ERROR(FTPError, SSHError)
CORVANE_DECLARE_ERROR(CredentialError, SSHError)
CORVANE_DECLARE_ERROR(SerialError, SSHError)
CORVANE_DECLARE_ERROR(WinRMError, SSHError)

#undef CORVANE_DECLARE_ERROR

// A remote command that exited non-zero under checking, or an SSH-layer failure
// during a command. Message: "Command failed (exit=N): 'cmd'\nstderr: ...".
class SSHCommandError : public SSHError {
 public:
  SSHCommandError(const std::string& command, const CommandResult& result,
                  std::exception_ptr cause = nullptr);
  // For callers that have no result record: the exit code prints as "?".
  explicit SSHCommandError(const std::string& command, std::exception_ptr cause = nullptr);

  const char* kind() const noexcept override { return "SSHCommandError"; }
  const std::string& command() const noexcept { return command_; }
  // Absent when the error was built without a result.
  const CommandResult* result() const noexcept { return result_.get(); }

 private:
  std::string command_;
  std::shared_ptr<const CommandResult> result_;
};

// The name of an error's kind: the SSHError kind, or the C++ type name of any
// other exception ("std::runtime_error").
std::string error_kind(const std::exception_ptr& error);
std::string error_kind(const std::exception& error);
// The message of any captured error.
std::string error_message(const std::exception_ptr& error);
// Debug form of any captured error: "Kind('message')".
std::string error_repr(const std::exception_ptr& error);

}  // namespace corvane
