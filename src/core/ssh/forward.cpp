// Local and remote port forwards, and RSA key generation.

#include "corvane/forward.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "corvane/errors.hpp"
#include "corvane/text.hpp"
#include "ssh/bridge.hpp"
#include "ssh/channel_ops.hpp"
#include "ssh/failures.hpp"
#include "ssh/net.hpp"

namespace corvane {

using namespace detail;

namespace {

// Carried connections of one forward; finished ones are reaped as new ones come.
class Bridges {
 public:
  // Finished bridges are reaped before adding, so the list grows only with connections still open;
  // the end callback only sets the shared flag, which reap_locked later reads under the lock.
  void add(Channel channel, int fd) {
    std::lock_guard g(mu_);
    reap_locked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    items_.push_back({std::make_unique<ChannelBridge>(std::move(channel), fd, [done] { *done = true; }), done});
  }
  // The list is swapped out under the lock and destroyed after it, so waiting on bridge threads
  // never holds mu_ and a concurrent add is not blocked.
  void clear() {
    std::list<Item> items;
    {
      std::lock_guard g(mu_);
      items.swap(items_);
    }
    items.clear();  // joins their threads
  }

 private:
  struct Item {
    std::unique_ptr<ChannelBridge> bridge;
    // Shared with the bridge's end callback, so the flag stays valid whichever of the two is
    // destroyed first.
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_locked() {
    // Finished bridges stay in the list until the next add or clear, as nothing else reaps them.
    items_.remove_if([](const Item& i) { return i.done->load(); });
  }
  std::mutex mu_;
  std::list<Item> items_;
};

std::string errno_text(int err) { return std::generic_category().message(err); }

}  // namespace

// ---- LocalForward ------------------------------------------------------------

struct LocalForward::State {
  std::shared_ptr<Transport> transport;
  std::string remote_host;
  int remote_port = 0;
  std::string local_host;
  int local_port = 0;
  // The accept thread polls both descriptors; a write to stop_fd wakes it for shutdown.
  int listen_fd = -1;
  int stop_fd = -1;
  // Set once by close(); also read after every poll, which times out each second.
  std::atomic<bool> closed{false};
  Bridges bridges;
  std::jthread accept_thread;

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int rc = ::poll(fds, 2, 1000);
      // A signal interrupted poll, so it is retried without looking at revents.
      if (rc < 0 && errno == EINTR) continue;
      // Stopping wins over a pending client: once closed, queued clients are never accepted.
      if (closed || fds[1].revents) return;
      // Poll timeouts, other poll errors and events without POLLIN all loop back to poll.
      if (rc <= 0 || !(fds[0].revents & POLLIN)) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int client = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      // A failed accept drops only that attempt.
      if (client < 0) continue;
      // Starts as loopback so that a failing inet_ntop still leaves a valid originator string.
      char addr[INET_ADDRSTRLEN] = "127.0.0.1";
      ::inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
      try {
        // The local client's address and port are sent as the channel's originator; each open may
        // wait up to 15 s, and no further clients are accepted meanwhile.
        Channel ch = open_direct_tcpip(transport, remote_host, remote_port, addr,
                                       ntohs(peer.sin_port), Deadline::in(15.0));
        // From here the bridge holds both the channel and the client socket.
        bridges.add(std::move(ch), client);
      } catch (const std::exception&) {
        ::close(client);  // only this connection is given up
      }
    }
  }
};

LocalForward::LocalForward(std::shared_ptr<Transport> transport, std::string remote_host,
                           int remote_port, int local_port, std::string local_host)
    : s_(std::make_unique<State>()) {
  s_->transport = std::move(transport);
  s_->remote_host = std::move(remote_host);
  s_->remote_port = remote_port;
  // Only IPv4 is supported: the socket is AF_INET and local_host must be a dotted address, so a
  // name such as localhost is rejected.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  // SO_REUSEADDR lets the port be bound again while earlier connections on it linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(local_port));
  if (::inet_pton(AF_INET, local_host.c_str(), &a.sin_addr) != 1) {
    ::close(fd);
    throw std::system_error(EINVAL, std::generic_category(), "Not an IPv4 address: " + local_host);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(),
                            "Cannot listen on " + local_host + ":" + std::to_string(local_port));
  }
  // Reading back the bound address means local_port 0 lets the kernel pick a free port, and
  // local_port() reports the chosen one.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  char addr[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &a.sin_addr, addr, sizeof addr);
  s_->local_host = addr;
  s_->local_port = ntohs(a.sin_port);
  s_->listen_fd = fd;
  // Non-blocking, so the single wake-up write in close() cannot block.
  s_->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The thread gets the raw State pointer; moving the LocalForward moves only s_, so the State and
  // this pointer stay valid until destruction.
  s_->accept_thread = std::jthread([state = s_.get()] { state->accept_loop(); });
}

// close() stops accepting first; connections already carried keep running until bridges.clear()
// joins them, and a moved-from object has no s_.
LocalForward::~LocalForward() {
  close();
  if (s_) s_->bridges.clear();
}
LocalForward::LocalForward(LocalForward&&) noexcept = default;
LocalForward& LocalForward::operator=(LocalForward&&) noexcept = default;

void LocalForward::close() {
  // exchange lets only the first caller run the shutdown; later calls return at once.
  if (!s_ || s_->closed.exchange(true)) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(s_->stop_fd, &one, sizeof one);
  // The thread is joined before the descriptors are closed, so it never polls a closed or reused
  // descriptor.
  if (s_->accept_thread.joinable()) s_->accept_thread.join();
  ::close(s_->listen_fd);
  ::close(s_->stop_fd);
}

const std::string& LocalForward::local_host() const { return s_->local_host; }
int LocalForward::local_port() const { return s_->local_port; }
const std::string& LocalForward::remote_host() const { return s_->remote_host; }
int LocalForward::remote_port() const { return s_->remote_port; }
std::string LocalForward::str() const {
  return "<LocalForward " + s_->local_host + ":" + std::to_string(s_->local_port) + " -> " +
         s_->remote_host + ":" + std::to_string(s_->remote_port) + ">";
}

// ---- RemoteForward -----------------------------------------------------------

struct RemoteForward::State {
  std::shared_ptr<Transport> transport;
  std::string local_host;
  int local_port = 0;
  int remote_port = 0;
  // Cleared by close(); the accept loop checks it together with the stop token before each wait.
  std::atomic<bool> alive{true};
  Bridges bridges;
  std::jthread accept_thread;

  void accept_loop(std::stop_token stop) {
    while (alive && !stop.stop_requested()) {
      std::optional<ssh_channel> got;
      // drive also receives the stop token, and the one-second deadline bounds each wait so alive
      // is rechecked at least that often.
      auto status = transport->drive<ssh_channel>(
          [&]() -> std::optional<ssh_channel> {
            // A closed transport answers with a null channel, which ends this wait without an
            // accept.
            if (transport->closed()) return nullptr;
            int port = 0;
            ssh_channel c = ssh_channel_accept_forward(transport->session(), 0, &port);
            if (c) return c;
            return std::nullopt;
          },
          Deadline::in(1.0), got, stop);
      // Only a dead transport ends the loop by itself; timeouts, stops and null channels go around
      // again, where alive and the stop token decide.
      if (status == WaitStatus::Dead) return;
      if (status != WaitStatus::Done || !*got) continue;
      // Wrapped at once so the accepted channel is closed by ch's destructor on every path that
      // does not hand it to a bridge.
      Channel ch(transport, *got);
      try {
        // Each accepted channel gets its own new local TCP connection, waiting up to 10 s for it.
        int fd = tcp_connect(local_host, local_port, 10.0);
        bridges.add(std::move(ch), fd);
      } catch (const SocketError&) {
        // The local target refused: only this connection ends (ch closes).
      }
    }
  }
};

RemoteForward::RemoteForward(std::shared_ptr<Transport> transport, int remote_port,
                             std::string local_host, int local_port)
    : s_(std::make_unique<State>()) {
  s_->transport = std::move(transport);
  s_->local_host = std::move(local_host);
  s_->local_port = local_port;
  int bound = 0;
  try {
    // No bind address is given; remote_port 0 asks the server to choose, and the chosen port comes
    // back in bound.
    drive_call(
        *s_->transport,
        [&] { return ssh_channel_listen_forward(s_->transport->session(), nullptr, remote_port, &bound); },
        Deadline::in(30.0), "Remote forward request for port " + std::to_string(remote_port));
  } catch (const std::exception& e) {
    // Any failure, including a timeout, surfaces as a connection error with the original exception
    // attached.
    throw SSHConnectionError(e.what(), std::current_exception());
  }
  // Example: requested 0 with bound 40022 gives remote_port() 40022; a server that leaves bound at
  // 0 keeps the requested number.
  s_->remote_port = bound ? bound : remote_port;
  // The accept thread starts only after the server accepted the forward, so a failed request
  // leaves no thread behind.
  s_->accept_thread = std::jthread([state = s_.get()](std::stop_token st) { state->accept_loop(st); });
}

RemoteForward::~RemoteForward() {
  close();
  if (s_) s_->bridges.clear();
}
RemoteForward::RemoteForward(RemoteForward&&) noexcept = default;
RemoteForward& RemoteForward::operator=(RemoteForward&&) noexcept = default;

void RemoteForward::close() {
  // Only the first close proceeds; clearing alive also ends the accept loop.
  if (!s_ || !s_->alive.exchange(false)) return;
  // Stop and join come before the cancel so the accept thread no longer uses the session while the
  // cancel request runs.
  if (s_->accept_thread.joinable()) {
    s_->accept_thread.request_stop();
    s_->accept_thread.join();
  }
  // Cancelling is bounded by 5 s and its errors are dropped, as close also runs from the
  // destructor; a closed transport skips the request.
  try {
    drive_call(
        *s_->transport,
        [&] {
          if (s_->transport->closed()) return SSH_OK;
          return ssh_channel_cancel_forward(s_->transport->session(), nullptr, s_->remote_port);
        },
        Deadline::in(5.0), "cancel forward");
  } catch (...) {
  }
}

int RemoteForward::remote_port() const { return s_->remote_port; }
const std::string& RemoteForward::local_host() const { return s_->local_host; }
int RemoteForward::local_port() const { return s_->local_port; }
std::string RemoteForward::str() const {
  return "<RemoteForward remote:" + std::to_string(s_->remote_port) + " -> " + s_->local_host +
         ":" + std::to_string(s_->local_port) + ">";
}

// ---- keys ----------------------------------------------------------------------

std::string generate_keypair(const std::string& path_in, KeypairOptions o) {
  std::string path = expand_user(path_in);
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_RSA, o.bits, &key) != SSH_OK)
    throw std::invalid_argument("Could not generate an RSA key of " + std::to_string(o.bits) + " bits");
  // owned frees the key on every exit, including each throw below.
  std::unique_ptr<ssh_key_struct, void (*)(ssh_key)> owned(key, ssh_key_free);
  // Owner-only from the first byte on.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The file is created with mode 0600 and truncated before libssh writes it; the following fchmod
  // also narrows an existing file, whose mode O_CREAT would leave unchanged.
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
  ::fchmod(fd, 0600);
  ::close(fd);
  // An absent or empty passphrase writes the private key unencrypted.
  const char* pass = o.passphrase && !o.passphrase->is_empty() ? o.passphrase->reveal()->c_str() : nullptr;
  if (ssh_pki_export_privkey_file(key, pass, nullptr, nullptr, path.c_str()) != SSH_OK)
    throw std::system_error(EIO, std::generic_category(), "Could not write private key " + path);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK)
    throw std::runtime_error("Could not export the public key");
  // The line is ssh-rsa, the base64 key and o.comment separated by spaces; an empty comment leaves
  // a trailing space.
  std::string line = std::string("ssh-rsa ") + b64 + " " + o.comment;
  ssh_string_free_char(b64);
  std::ofstream pub(path + ".pub", std::ios::binary | std::ios::trunc);
  pub << line << "\n";
  pub.close();
  // Stream state is checked after close so a failed flush also throws; EIO is used when errno is
  // zero.
  if (!pub) throw std::system_error(errno ? errno : EIO, std::generic_category(), path + ".pub");
  return line;
}

}  // namespace corvane
