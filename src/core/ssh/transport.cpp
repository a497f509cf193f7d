#include "ssh/transport.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace corvane::detail {

namespace {
// Upper bound on one unattended sleep: stop flags and deadlines are looked at
// at least this often even when nothing happens on the socket.
constexpr auto kMaxSleep = std::chrono::milliseconds(200);

int millis_until(Clock::time_point until) {
  auto now = Clock::now();
  if (until <= now) return 0;
  auto cap = now + kMaxSleep;
  auto target = std::min(until, cap);
  return static_cast<int>(
      std::chrono::ceil<std::chrono::milliseconds>(target - now).count());
}
}  // namespace

std::string session_error(ssh_session s) {
  if (!s) return "session closed";
  const char* e = ssh_get_error(s);
  return (e && *e) ? std::string(e) : std::string("unknown SSH error");
}

Transport::Transport(ssh_session session, int owned_fd,
                     std::shared_ptr<const std::atomic<std::uint64_t>> fed)
    : session_(session), owned_fd_(owned_fd), fed_(std::move(fed)) {
  ssh_set_blocking(session_, 0);
  fd_ = ssh_get_fd(session_);
  struct stat st {};
  if (owned_fd_ >= 0 && ::fstat(owned_fd_, &st) == 0) {
    owned_dev_ = st.st_dev;
    owned_ino_ = st.st_ino;
  }
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

void Transport::set_keepalive(int seconds) {
  if (seconds <= 0 || keepalive_.joinable()) return;
  keepalive_ = std::jthread([this, seconds](std::stop_token st) { keepalive_loop(st, seconds); });
}

Transport::~Transport() {
  shutdown();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Transport::shutdown() {
  if (keepalive_.joinable()) {
    keepalive_.request_stop();
    { std::lock_guard g(mu_); }  // the loop checks the flag under the lock
    cv_.notify_all();
    keepalive_.join();
  }
  std::unique_lock lk(mu_);
  if (!session_) return;
  // libssh closes a socket it was given only when it failed on it (and then
  // forgets the number); a disconnect or free leaves it open. So it is ours
  // to close unless libssh had already let go of it.
  bool still_held = owned_fd_ >= 0 && ssh_get_fd(session_) == owned_fd_;
  if (!dead_) ssh_disconnect(session_);
  ssh_free(session_);
  session_ = nullptr;
  fd_ = -1;
  if (still_held) {
    struct stat st {};
    if (::fstat(owned_fd_, &st) == 0 && st.st_dev == owned_dev_ && st.st_ino == owned_ino_)
      ::close(owned_fd_);
  }
  owned_fd_ = -1;
  dead_ = true;
  ++gen_;
  cv_.notify_all();
  wake_poller();
}

int Transport::pending_input() const {
  if (fd_ < 0) return 0;
  int n = 0;
  if (::ioctl(fd_, FIONREAD, &n) != 0) return 0;
  return n;
}

std::uint64_t Transport::consumed_bytes() const {
  if (fd_ < 0) return 0;
  std::uint64_t received = 0;
  if (fed_) {
    received = fed_->load(std::memory_order_acquire);
  } else {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
      return 0;
    received = info.tcpi_bytes_received;
  }
  return received - static_cast<std::uint64_t>(pending_input());
}

Transport::Intake Transport::intake() const {
  Intake in;
  in.pending = pending_input();
  // Only when someone waits does a pull need noticing; a lone thread pays
  // nothing for it.
  in.watched = in.pending == 0 && (sleepers_ > 0 || poller_);
  if (in.watched) in.consumed = consumed_bytes();
  return in;
}

void Transport::after_step(const Intake& before) {
  if (!session_) return;
  // The step pulled bytes in: some other thread's data may now wait in
  // libssh's buffers. Wake whoever sleeps; nobody to wake costs nothing.
  bool pulled = before.pending > 0 || (before.watched && consumed_bytes() != before.consumed);
  if (pulled) {
    ++gen_;
    if (sleepers_ > 0) cv_.notify_all();
    if (poller_) wake_poller();
  } else if (poller_ && (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING)) {
    wake_poller();  // so it polls for writability too
  }
  if (!ssh_is_connected(session_)) mark_dead();
}

bool Transport::input_waiting() const { return pending_input() > 0; }

void Transport::wake_poller() {
  if (wake_fd_ < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void Transport::wait_for_activity(std::unique_lock<std::mutex>& lk, std::uint64_t seen,
                                  Deadline deadline, const std::stop_token& stop) {
  if (gen_ != seen || !session_) return;
  if (poller_) {
    // Someone else watches the socket; it wakes us when it pulls packets in.
    auto until = std::min(deadline.at, Clock::now() + kMaxSleep);
    ++sleepers_;
    cv_.wait_until(lk, until, [&] { return gen_ != seen || !poller_ || stop.stop_requested(); });
    --sleepers_;
    return;
  }
  poller_ = true;
  short events = POLLIN;
  if (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) events |= POLLOUT;
  int fd = fd_;
  int timeout = millis_until(deadline.at);
  lk.unlock();
  pollfd fds[2] = {{fd, events, 0}, {wake_fd_, POLLIN, 0}};
  ::poll(fds, 2, timeout);
  if (fds[1].revents & POLLIN) {
    std::uint64_t drained;
    [[maybe_unused]] auto n = ::read(wake_fd_, &drained, sizeof drained);
  }
  lk.lock();
  poller_ = false;
  // Hand the socket watch over: a sleeper takes it if this thread is done.
  if (sleepers_ > 0) cv_.notify_all();
}

bool Transport::alive() {
  std::unique_lock lk(mu_);
  if (!session_ || dead_) return false;
  if (!ssh_is_connected(session_)) {
    dead_ = true;
    return false;
  }
  // An orderly close by the peer shows as a readable socket with nothing in it.
  char byte;
  ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) {
    dead_ = true;
    return false;
  }
  return true;
}

void Transport::mark_dead() {
  dead_ = true;
  cv_.notify_all();
  wake_poller();
}

void Transport::keepalive_loop(std::stop_token stop, int interval) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested()) {
    cv_.wait_until(lk, Clock::now() + std::chrono::seconds(interval),
                   [&] { return stop.stop_requested(); });
    if (stop.stop_requested() || !session_ || dead_) return;
    Intake before = intake();
    ssh_send_ignore(session_, "keepalive");
    after_step(before);
  }
}

void Transport::adopt_pending_open(ssh_channel c) { pending_opens_.push_back(c); }

void Transport::reap_pending_opens() {
  if (!session_ || dead_) {
    pending_opens_.clear();  // freed with the session
    return;
  }
  std::erase_if(pending_opens_, [&](ssh_channel c) {
    // Asking again does not resend the open: it looks for the server's answer.
    int rc = ssh_channel_open_session(c);
    if (rc == SSH_AGAIN) return false;
    if (rc == SSH_OK && ssh_channel_is_open(c)) ssh_channel_close(c);
    ssh_channel_free(c);
    return true;
  });
}

void Channel::close() {
  if (!c_ || !t_) return;
  t_->locked([&] {
    if (t_->closed()) return 0;  // gone with the session
    if (opened_ && ssh_channel_is_open(c_) && !t_->dead()) ssh_channel_close(c_);
    return 0;
  });
}

void Channel::reset() {
  if (!c_) return;
  ssh_channel c = c_;
  c_ = nullptr;
  if (!t_) return;
  t_->locked([&] {
    if (t_->closed()) return 0;  // freed with the session
    if (!opened_ && !t_->dead()) {
      t_->adopt_pending_open(c);
      return 0;
    }
    if (ssh_channel_is_open(c) && !t_->dead()) ssh_channel_close(c);
    ssh_channel_free(c);
    return 0;
  });
}

}  // namespace corvane::detail
