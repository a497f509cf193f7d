#pragma once
// The library's own way into the handler's private steps, for the operation
// code outside SSHHandler's members (and for the tests).

#include <libssh/libssh.h>

#include <memory>
#include <string>

#include "corvane/ssh_handler.hpp"
#include "ssh/connection.hpp"

namespace corvane::detail {

struct HandlerAccess {
  static void emit(const SSHHandler& h, LogLevel level, const std::string& message) {
    h._emit(level, message);
  }
  template <class F>
  static auto guard(SSHHandler& h, const std::string& action, std::optional<bool> safe,
                    F&& operation) {
    return h._guard(action, safe, std::forward<F>(operation));
  }
  static std::shared_ptr<Transport> live_transport(SSHHandler& h) { return h._live_transport(); }
  // The transport of the current connection, if any, without reconnecting.
  static std::shared_ptr<Transport> current_transport(const SSHHandler& h) {
    return h._current_transport();
  }
  static std::shared_ptr<SftpClient> sftp(SSHHandler& h) { return h._sftp(); }
  static SSHHandler* jump_handler(const SSHHandler& h) { return h._jump_handler(); }
  static ssh_session session(const SSHHandler& h) {
    auto t = h._current_transport();
    return t ? t->session() : nullptr;
  }
};

}  // namespace corvane::detail
