#pragma once
// A live, authenticated connection of one handler: the transport, and for a
// connection through a jump host the jump host's handler and the bridge that
// carries the inner session. Operations hold the transport (a shared_ptr
// copy), never the connection.

#include <memory>

#include "ssh/bridge.hpp"
#include "ssh/transport.hpp"

namespace corvane {
class SSHHandler;
}

namespace corvane::detail {

struct Connection {
  std::shared_ptr<Transport> transport;
  // Set when the connection runs through a jump host's channel.
  std::unique_ptr<ChannelBridge> bridge;
  std::unique_ptr<SSHHandler> jump;

  Connection();
  // Shuts the transport down (waking every operation on it), then the bridge,
  // then the jump host's connection. Never throws.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
};

}  // namespace corvane::detail
