/*
 * Connects an SSH channel to a local stream socket using two threads, one per direction. One
 * thread reads the channel through Transport::drive and sends the data to the socket. The other
 * polls the socket and writes what it receives to the channel. An eventfd wakes the socket
 * thread's poll when stop() is called or when the other direction ends. The first thread to finish
 * closes the channel and shuts the socket down, and the second runs on_done_.
 */
#include "ssh/bridge.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "ssh/channel_ops.hpp"

namespace corvane::detail {

namespace {
// Size of each read, in both directions: 64 KiB.
constexpr std::size_t kChunk = 64 * 1024;

// Retries on EINTR and continues after partial sends. MSG_NOSIGNAL makes a closed peer produce an
// error return instead of SIGPIPE. Returns false on any error.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}
}  // namespace

// Returns both ends of a Unix stream socket pair and throws std::system_error if creation fails.
std::pair<int, int> ChannelBridge::socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::system_error(errno, std::generic_category(), "socketpair");
  return {fds[0], fds[1]};
}

ChannelBridge::ChannelBridge(Channel channel, int socket_fd, std::function<void()> on_done)
    : channel_(std::move(channel)),
      fd_(socket_fd),
      stop_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      on_done_(std::move(on_done)) {
  // The threads start only after every member has been initialized, because both use channel_, fd_
  // and stop_fd_ at once.
  to_socket_ = std::jthread([this](std::stop_token st) { channel_to_socket(st); });
  to_channel_ = std::jthread([this](std::stop_token st) { socket_to_channel(st); });
}

// stop() joins both threads before the channel is freed and the descriptors closed, so neither
// thread touches them afterwards.
ChannelBridge::~ChannelBridge() {
  stop();
  channel_.reset();
  if (fd_ >= 0) ::close(fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void ChannelBridge::stop() {
  to_socket_.request_stop();
  to_channel_.request_stop();
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  // Joining the current thread would throw, so a stop() reached from one of the bridge threads,
  // for example through on_done_, skips its own join.
  if (to_socket_.joinable() && to_socket_.get_id() != std::this_thread::get_id()) to_socket_.join();
  if (to_channel_.joinable() && to_channel_.get_id() != std::this_thread::get_id())
    to_channel_.join();
}

void ChannelBridge::finished_one() {
  // fetch_sub returns the old count. Only the thread that finds it at 2 does the shutdown, and the
  // other thread, finishing later, runs on_done_.
  if (running_.fetch_sub(1) == 2) {
    // The end of either direction ends both: close the channel (without
    // freeing it; the other thread may still look at it) and the socket.
    Transport& t = channel_.transport();
    t.locked([&] {
      if (!t.closed() && ssh_channel_is_open(channel_.get())) ssh_channel_close(channel_.get());
      return 0;
    });
    ::shutdown(fd_, SHUT_RDWR);
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    return;
  }
  if (on_done_) on_done_();
}

void ChannelBridge::channel_to_socket(std::stop_token stop) {
  std::vector<char> buf(kChunk);
  Transport& t = channel_.transport();
  for (;;) {
    std::optional<int> got;
    auto status = t.drive<int>(
        [&]() -> std::optional<int> {
          int n = ssh_channel_read_nonblocking(channel_.get(), buf.data(),
                                               static_cast<uint32_t>(buf.size()), 0);
          if (n > 0) return n;
          if (n == SSH_EOF || n == SSH_ERROR) return -1;
          if (ssh_channel_is_eof(channel_.get()) || ssh_channel_is_closed(channel_.get()))
            return -1;
          return std::nullopt;
        },
        Deadline::never(), got, stop);
    // Ends on a stop request, a failed wait or the end of the channel.
    if (status != WaitStatus::Done || *got < 0) break;
    // Counted before the bytes become visible, so a reader never sees more
    // queued than offered.
    fed_->fetch_add(static_cast<std::uint64_t>(*got), std::memory_order_release);
    if (!send_all(fd_, buf.data(), static_cast<std::size_t>(*got))) break;
  }
  ::shutdown(fd_, SHUT_WR);
  finished_one();
}

void ChannelBridge::socket_to_channel(std::stop_token stop) {
  std::vector<char> buf(kChunk);
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The stop eventfd is checked before the socket, so a stop request wins even when socket data
    // is waiting.
    if (fds[1].revents) break;
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // A recv() of 0 bytes, or an error, sends EOF on the channel before this direction ends.
    if (n <= 0) {
      send_eof(channel_);
      break;
    }
    try {
      write_all(channel_, buf.data(), static_cast<std::size_t>(n), Deadline::never(), stop);
    } catch (const std::exception&) {
      break;
    }
  }
  finished_one();
}

}  // namespace corvane::detail
