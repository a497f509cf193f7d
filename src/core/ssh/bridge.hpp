#pragma once
// Copies bytes both ways between a local socket and an SSH channel, each
// direction on its own thread. The end of either direction closes both ends.
// Used for jump hosts (the inner session talks to one end of a socket pair)
// and for port forwards.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "ssh/transport.hpp"

namespace corvane::detail {

class ChannelBridge {
 public:
  // Takes ownership of `socket_fd` and of the channel. `on_done` (optional)
  // runs once, on a bridge thread, when both directions have ended.
  ChannelBridge(Channel channel, int socket_fd, std::function<void()> on_done = {});
  ~ChannelBridge();
  ChannelBridge(const ChannelBridge&) = delete;
  ChannelBridge& operator=(const ChannelBridge&) = delete;

  // Ends both directions and waits for the threads. Idempotent.
  void stop();

  // A connected socket pair: {ours, theirs}. Throws std::system_error.
  static std::pair<int, int> socket_pair();

  // Bytes written into the socket so far (what a transport on the other end
  // has been offered).
  std::shared_ptr<const std::atomic<std::uint64_t>> fed() const { return fed_; }

 private:
  void channel_to_socket(std::stop_token stop);
  void socket_to_channel(std::stop_token stop);
  void finished_one();

  Channel channel_;
  int fd_;
  int stop_fd_;
  std::function<void()> on_done_;
  std::atomic<int> running_{2};
  std::shared_ptr<std::atomic<std::uint64_t>> fed_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::jthread to_socket_;
  std::jthread to_channel_;
};

}  // namespace corvane::detail
