#pragma once
// Plain TCP: connecting with a time limit, reachability probes.

#include <stdexcept>
#include <stop_token>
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
// SocketError (also when `stop` is set, within 100 ms).
int tcp_connect(const std::string& host, int port, double timeout, const std::stop_token& stop = {});

// Whether a TCP connection to host:port opens within `timeout` seconds.
bool port_open(const std::string& host, int port, double timeout, const std::stop_token& stop = {});

// Closes a socket it owns when it goes away.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const noexcept { return fd_; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace corvane::detail
