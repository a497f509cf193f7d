#pragma once
// Plain TCP: connecting with a time limit, reachability probes.

#include <stdexcept>
#include <string>

namespace corvane::detail {

// A socket-level failure (refused, unreachable, name not found, reset).
class SocketError : public std::runtime_error {
 public:
  SocketError(const std::string& message, bool timeout)
      : std::runtime_error(message), timeout_(timeout) {}
  bool timeout() const noexcept { return timeout_; }

 private:
  bool timeout_;
};

// Opens a TCP connection (name resolution included) within `timeout` seconds,
// with TCP_NODELAY on. Returns a blocking socket the caller owns. Throws
// SocketError.
int tcp_connect(const std::string& host, int port, double timeout);

// Whether a TCP connection to host:port opens within `timeout` seconds.
bool port_open(const std::string& host, int port, double timeout);

}  // namespace corvane::detail
