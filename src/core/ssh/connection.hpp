#pragma once
// A live, authenticated connection of one handler.

#include <memory>

#include "ssh/bridge.hpp"
#include "ssh/transport.hpp"

namespace corvane::detail {

struct Connection {
  std::shared_ptr<Transport> transport;
  // Set when the connection runs through a jump host's channel.
  std::unique_ptr<ChannelBridge> bridge;

  ~Connection() {
    if (transport) transport->shutdown();
    bridge.reset();
  }
};

}  // namespace corvane::detail
