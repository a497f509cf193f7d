// Port forwards, key generation and key install against the real server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <fstream>
#include <random>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "helpers.hpp"

using namespace corvane;
using namespace corvane_test;

namespace {

// Returns the connected descriptor, or -1 after closing the socket when nothing accepts on that
// loopback port. Tests use a negative result to show that a port no longer listens.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A plain threaded TCP echo server on a free loopback port.
class EchoServer {
 public:
  // The address has port 0, so the kernel picks a free loopback port, and getsockname reads it
  // back into port. The accept thread starts one worker per client, and each worker echoes blocks
  // back until the peer closes or a send comes up short.
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // The loop ends when accept fails, which happens once the destructor shuts down and closes
        // the listening socket.
        if (c < 0) return;
        ++accepted;
        {
          // clients_ is locked because the destructor reads it from the test thread. workers_
          // grows only on this accept thread, and it is joined only after this thread has been
          // joined.
          std::lock_guard g(mu_);
          clients_.push_back(c);
        }
        workers_.emplace_back([this, c] {
          char buf[16384];
          for (;;) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising
            // SIGPIPE. A short or failed send ends this client.
            if (::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
          }
          ::close(c);
          // Counts echo loops that have ended for any reason. Tests poll it to see that the
          // target's side of a connection has closed.
          ++finished;
        });
      }
    });
  }
  // The order matters. Closing the listener ends the accept loop, and joining that thread freezes
  // clients_ and workers_. Shutting down every client socket then unblocks each worker's recv, so
  // the joins below cannot hang.
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    {
      // A peer that never closes must not hold the test up.
      std::lock_guard g(mu_);
      for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& w : workers_) w.join();
  }
  int port = 0;
  // Both counters are atomic because worker and accept threads write them while the test thread
  // reads them.
  std::atomic<int> accepted{0};
  std::atomic<int> finished{0};

 private:
  int fd_;
  std::mutex mu_;
  std::vector<int> clients_;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// Sends payload and reads the same number of bytes back.
std::string echo_through(int port, const std::string& payload) {
  // A separate writer thread sends while this thread reads. Without it, a 1 MiB payload could fill
  // both socket buffers and deadlock.
  int fd = connect_to(port);
  if (fd < 0) return "connect failed";
  std::thread writer([&] {
    std::size_t sent = 0;
    while (sent < payload.size()) {
      ssize_t n = ::send(fd, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  });
  std::string got;
  char buf[65536];
  // Reading stops once payload.size() bytes have arrived, or earlier if the peer closes or fails.
  // A short result then simply compares unequal to the payload.
  while (got.size() < payload.size()) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  writer.join();
  ::close(fd);
  return got;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  // The seed makes each client's bytes reproducible. Each 32-bit draw keeps only its low byte.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Whether the peer closes fd within `seconds` (recv returns 0 or an error).
bool closes_within(int fd, double seconds) {
  // Splits the time into whole seconds and microseconds, so 5.0 gives {5, 0} and 1.5 gives {1,
  // 500000}.
  timeval tv{static_cast<time_t>(seconds), static_cast<suseconds_t>((seconds - static_cast<int>(seconds)) * 1e6)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b;
  ssize_t n = ::recv(fd, &b, 1, 0);
  // With SO_RCVTIMEO set, EAGAIN or EWOULDBLOCK means the timeout passed and the connection is
  // still open. A return of 0, or any other error such as a reset, counts as closed. Receiving a
  // byte also returns false.
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace

TEST(Forward, LocalForwardCarriesManyClientsIntact) {
  EchoServer echo;
  SSHHandler h(pw_config());
  auto f = h.forward_local("127.0.0.1", echo.port);
  ASSERT_TRUE(f);
  EXPECT_NE(f->local_port(), 0);
  EXPECT_EQ(f->str(), "<LocalForward 127.0.0.1:" + std::to_string(f->local_port()) + " -> 127.0.0.1:" +
                          std::to_string(echo.port) + ">");
  // Fifty clients each send 1 MiB (1 << 20) of different bytes through the forward at the same
  // time. intact counts exact round trips.
  constexpr int kClients = 50;
  std::atomic<int> intact{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      auto payload = random_bytes(1 << 20, static_cast<unsigned>(i));
      if (echo_through(f->local_port(), payload) == payload) ++intact;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(intact.load(), kClients);
  // Calling close twice checks that a repeated close is harmless.
  f->close();
  f->close();
  EXPECT_LT(connect_to(f->local_port()), 0) << "a closed forward stops accepting";
}

TEST(Forward, RefusedTargetAndClosingEitherEnd) {
  EchoServer echo;
  SSHHandler h(pw_config());
  // Nothing listens on CLOSED_PORT. The forward still accepts locally, but its connection to the
  // target is refused.
  auto refused = h.forward_local("127.0.0.1", env().port("CLOSED_PORT"));
  int fd = connect_to(refused->local_port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(closes_within(fd, 5.0)) << "a refused target closes that client";
  ::close(fd);
  auto good = h.forward_local("127.0.0.1", echo.port);
  // A refused target on one forward does not disturb the handler's other forwards.
  EXPECT_EQ(echo_through(good->local_port(), "still serving"), "still serving");

  // The client closes: the target's side of the connection ends too.
  int before = echo.finished;
  int c = connect_to(good->local_port());
  EXPECT_EQ(::send(c, "x", 1, 0), 1);
  char b;
  // Waiting for the echoed byte proves the target connection exists. The later rise in finished is
  // then due to this client's close.
  EXPECT_EQ(::recv(c, &b, 1, 0), 1);
  ::close(c);
  // Polls for up to 50 × 100 ms = 5 s.
  for (int i = 0; i < 50 && echo.finished == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GT(echo.finished.load(), before);

  // The target closes: the client sees its connection end.
  auto closer = h.forward_local("127.0.0.1", env().port("SSH_PORT"));  // sshd closes after a bad banner
  int s = connect_to(closer->local_port());
  // Nine bytes of text that are not an SSH identification line.
  EXPECT_EQ(::send(s, "not ssh\r\n", 9, 0), 9);
  timeval tv{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  ssize_t n;
  // Drains whatever sshd sends until it closes or the 5 s receive timeout expires.
  while ((n = ::recv(s, buf, sizeof buf, 0)) > 0) {
  }
  // If EAGAIN is left in errno, the timeout fired while the forwarded connection was still open.
  EXPECT_TRUE(n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) << "the client was left open";
  ::close(s);
}

TEST(Forward, RemoteForwardReportsTheChosenPort) {
  EchoServer echo;
  LogCapture log;
  SSHHandler h(pw_config(), {.log_callback = log.callback()});
  // Remote port 0 lets the server choose. remote_port() then reports the assigned port, which the
  // log line also names.
  auto f = h.forward_remote(0, "127.0.0.1", echo.port);
  ASSERT_TRUE(f) << f.error_message();
  EXPECT_GT(f->remote_port(), 0);
  EXPECT_TRUE(log.has("Remote forward remote:" + std::to_string(f->remote_port()) + " -> 127.0.0.1:" +
                      std::to_string(echo.port)));
  // A connection made on the server's side reaches the local target.
  auto r = h.run("printf 'through the server' | timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/" +
                 std::to_string(f->remote_port()) + "; cat >&3; sleep 1; timeout 1 cat <&3'");
  // The remote bash opens fd 3 to the forwarded port, writes its stdin, waits a second, then reads
  // the echo for up to a second. This covers server to forward to local echo server and back.
  EXPECT_EQ(r->stdout_text, "through the server");
  f->close();
  f->close();
}

TEST(Forward, DisconnectEndsRunningPumps) {
  EchoServer echo;
  // The handler lives on the heap so it can be destroyed after the forward is closed.
  auto h = std::make_unique<SSHHandler>(pw_config());
  auto f = h->forward_local("127.0.0.1", echo.port);
  // c is opened before the warm-up, so a pump is already running for it when disconnect() is
  // called.
  int c = connect_to(f->local_port());
  EXPECT_EQ(echo_through(f->local_port(), "warm"), "warm");
  h->disconnect();
  EXPECT_TRUE(closes_within(c, 5.0));
  ::close(c);
  // The forward is closed after its handler has disconnected, then the handler is destroyed.
  f->close();
  h.reset();
}

TEST(Keys, GenerateInstallAndLogInWithTheKey) {
  // The pid keeps concurrent runs from sharing a key directory.
  std::string dir = env().get("STATE_DIR") + "/keys-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  SSHHandler admin(pw_config());
  // Records whether authorized_keys existed so cleanup can restore it or remove it. The backup
  // copy may fail, and "; true" hides that failure.
  bool had_keys = admin.run("test -e ~/.ssh/authorized_keys")->exit_code == 0;
  admin.run("cp ~/.ssh/authorized_keys ~/.ssh/authorized_keys.cvt-backup 2>/dev/null; true");

  struct Case {
    const char* name;
    std::optional<Secret> passphrase;
  };
  // One unencrypted key and one passphrase-protected key. The passphrase and the comment contain
  // apostrophes to exercise shell quoting.
  for (const auto& c : {Case{"plain", std::nullopt}, Case{"locked", Secret("it's a pass phrase")}}) {
    SCOPED_TRACE(c.name);
    std::string path = dir + "/" + c.name;
    // The returned public key line is split into type, key body and the rest, which keeps its
    // leading space.
    auto line = generate_keypair(path, {.bits = 2048, .passphrase = c.passphrase, .comment = "lab key of o'brien"});
    std::istringstream fields(line);
    std::string type, body, rest;
    fields >> type >> body;
    std::getline(fields, rest);
    EXPECT_EQ(type, "ssh-rsa");
    EXPECT_EQ(rest, " lab key of o'brien");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_TRUE(*admin.copy_id({.public_key_file = path + ".pub"}));
    std::string once = admin.run("cat ~/.ssh/authorized_keys")->stdout_text;
    // The second install passes a literal "ignored" key alongside the file. The stored file must
    // be byte-identical afterwards, so neither that text nor a duplicate line may be added.
    EXPECT_TRUE(*admin.copy_id({.public_key = "ignored", .public_key_file = path + ".pub"}));
    EXPECT_EQ(admin.run("cat ~/.ssh/authorized_keys")->stdout_text, once) << "a second install changes nothing";
    EXPECT_NE(once.find(line + "\n"), std::string::npos) << "the line with its apostrophe is stored unchanged";
    EXPECT_EQ(admin.run("stat -c %a ~/.ssh/authorized_keys")->text(), "600");

    // A fresh handler logs in with the key only, using the passphrase when the key has one.
    auto by_key = base_config(env().port("SSH_PORT"));
    by_key.username = env().get("SSH_PW_USER");
    by_key.key_filename = path;
    by_key.key_passphrase = c.passphrase;
    by_key.passwordless = true;
    EXPECT_EQ(SSHHandler(by_key).run("whoami")->text(), env().get("SSH_PW_USER"));
  }
  // With no key given, copy_id throws. With safe set, it instead returns a failed result tagged
  // with its action name.
  EXPECT_THROW(admin.copy_id(), SSHTransferError);
  auto safe = admin.copy_id({.safe = true});
  EXPECT_FALSE(safe);
  EXPECT_EQ(safe.action, "copy_id");

  // Leave the test user as it was: password logins only.
  admin.run(had_keys ? "mv ~/.ssh/authorized_keys.cvt-backup ~/.ssh/authorized_keys"
                     : "rm -f ~/.ssh/authorized_keys ~/.ssh/authorized_keys.cvt-backup");
  std::filesystem::remove_all(dir);
}

TEST(Keys, BootstrapWithoutWinRMSupport) {
  LogCapture log;
  // The config points at CLOSED_PORT, so the WinRM attempt (port 5985, as logged) fails after the
  // INFO line.
  auto cfg = pw_config(env().port("CLOSED_PORT"));
  SSHHandler h(cfg, {.log_callback = log.callback()});
  EXPECT_THROW(h.bootstrap_sshd_via_winrm(), WinRMError);
  EXPECT_TRUE(log.has("[INFO] Bootstrapping sshd on 127.0.0.1 via WinRM (port 5985)\u2026"));
  auto r = h.bootstrap_sshd_via_winrm({.safe = true});
  EXPECT_FALSE(r);
  EXPECT_EQ(r.action, "bootstrap_sshd_via_winrm");
}
