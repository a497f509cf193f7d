#pragma once
// Port forwards over a connected SSH transport (like ssh -L and ssh -R), and
// RSA key generation.

#include <memory>
#include <optional>
#include <string>

#include "corvane/secret.hpp"

namespace corvane {

namespace detail {
class Transport;
}

// Listens on a local port and carries each connection to remote_host:
// remote_port as seen from the SSH server. Runs on background threads until
// close() or destruction; never closes the connection itself.
class LocalForward {
 public:
  // Binding errors raise std::system_error here; nothing is left running.
  LocalForward(std::shared_ptr<detail::Transport> transport, std::string remote_host,
               int remote_port, int local_port = 0, std::string local_host = "127.0.0.1");
  ~LocalForward();
  LocalForward(LocalForward&&) noexcept;
  LocalForward& operator=(LocalForward&&) noexcept;

  void close();  // idempotent; connections being carried go on until an end closes
  const std::string& local_host() const;
  int local_port() const;
  const std::string& remote_host() const;
  int remote_port() const;
  // "<LocalForward 127.0.0.1:8080 -> db:5432>"
  std::string str() const;
  std::string repr() const { return str(); }

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// Asks the SSH server to listen on remote_port and carries each connection
// made there to local_host:local_port. One per connection is supported: it
// takes every forwarded channel the server opens.
class RemoteForward {
 public:
  // A refused request raises SSHConnectionError here; no thread is started.
  RemoteForward(std::shared_ptr<detail::Transport> transport, int remote_port,
                std::string local_host, int local_port);
  ~RemoteForward();
  RemoteForward(RemoteForward&&) noexcept;
  RemoteForward& operator=(RemoteForward&&) noexcept;

  void close();  // idempotent; cancels the forward on the server
  int remote_port() const;  // the port the server bound (its choice when 0 was asked)
  const std::string& local_host() const;
  int local_port() const;
  // "<RemoteForward remote:2222 -> 127.0.0.1:22>"
  std::string str() const;
  std::string repr() const { return str(); }

  struct State;

 private:
  std::unique_ptr<State> s_;
};

struct KeypairOptions {
  int bits = 3072;
  std::optional<Secret> passphrase;
  std::string comment = "corvane";
};

// Writes an RSA private key to path (owner-only) and "ssh-rsa BASE64 comment"
// to path + ".pub"; returns that line. File errors raise std::system_error.
std::string generate_keypair(const std::string& path, KeypairOptions options = {});

}  // namespace corvane
