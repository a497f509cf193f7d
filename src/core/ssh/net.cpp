/*
 * Opens TCP connections within an overall deadline that a stop token can cut short, trying in turn
 * each address that name resolution returns. tcp_connect computes one deadline and resolves host
 * and port with getaddrinfo. It hands each address to connect_one, which connects without blocking
 * and polls in slices of at most 100 ms so that a stop or the deadline is noticed. connect_one
 * then returns the socket to blocking mode with TCP_NODELAY set. Failures come out as SocketError,
 * whose timeout flag is set only when the deadline ran out. port_open turns tcp_connect into a
 * yes/no probe, and UniqueFd closes a descriptor it still owns.
 */
#include "ssh/net.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace corvane::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Lets unique_ptr free the getaddrinfo list with freeaddrinfo on every exit from tcp_connect, the
// throws included.
struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Connects one address; returns the socket, or -1 with errno_out set.
int connect_one(const addrinfo* ai, Clock::time_point deadline, int& errno_out, bool& timed_out,
                const std::stop_token& stop) {
  // SOCK_CLOEXEC keeps the socket from passing into programs started later through exec.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) {
    errno_out = errno;
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (rc != 0 && errno != EINPROGRESS) {
    errno_out = errno;
    ::close(fd);
    return -1;
  }
  // EINPROGRESS means the connection completes in the background: wait until the socket is
  // writable, then read SO_ERROR for the outcome.
  if (rc != 0) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || stop.stop_requested()) {
        // A stop is reported as not timed out, so tcp_connect throws "cancelled" rather than
        // "timed out".
        timed_out = !stop.stop_requested();
        errno_out = ECANCELED;
        ::close(fd);
        return -1;
      }
      pollfd p{fd, POLLOUT, 0};
      // Short slices, so a stop is seen within 100 ms.
      int n = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100)));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) continue;  // re-check the deadline
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      errno_out = err;
      ::close(fd);
      return -1;
    }
  }
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Blocking mode is restored first because the header promises callers a blocking socket.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int tcp_connect(const std::string& host, int port, double timeout, const std::stop_token& stop) {
  // A non-positive timeout becomes 1 ms, so the deadline lies just past now. For example, timeout
  // 0 gives now + 0.001 s and leaves little more than one attempt.
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(timeout > 0 ? timeout : 0.001));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &raw);
  if (gai != 0) {
    // getaddrinfo codes are not errno values, so the text comes from gai_strerror, and a
    // resolution failure is never flagged as a timeout.
    throw SocketError(std::string("[Errno ") + std::to_string(gai) + "] " + gai_strerror(gai),
                      false);
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  int last_errno = 0;
  bool timed_out = false;
  for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    int fd = connect_one(ai, deadline, last_errno, timed_out, stop);
    if (fd >= 0) return fd;
    // All addresses share one deadline, so once it has run out the remaining addresses are not
    // tried.
    if (timed_out || stop.stop_requested()) break;
  }
  if (stop.stop_requested()) throw SocketError("cancelled", false);
  if (timed_out) throw SocketError("timed out", true);
  throw SocketError(std::string("[Errno ") + std::to_string(last_errno) + "] " +
                        std::strerror(last_errno),
                    false);
}

// Any SocketError, a stop included, counts as closed; other exception types are not caught here.
bool port_open(const std::string& host, int port, double timeout, const std::stop_token& stop) {
  try {
    int fd = tcp_connect(host, port, timeout, stop);
    ::close(fd);
    return true;
  } catch (const SocketError&) {
    return false;
  }
}

}  // namespace corvane::detail
