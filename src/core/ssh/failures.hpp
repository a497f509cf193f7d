#pragma once
// Internal failure kinds of the SSH layer, before they become SSHError kinds.

#include <stdexcept>
#include <string>

namespace corvane::detail {

// The server or libssh reported an SSH-protocol level failure.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server rejected the credentials offered.
class AuthRejected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The connection went away under an operation.
class ConnectionLost : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A wait ran out of time.
class WaitTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A stop flag ended a wait.
class WaitStopped : public std::runtime_error {
 public:
  WaitStopped() : std::runtime_error("stopped") {}
};

}  // namespace corvane::detail
