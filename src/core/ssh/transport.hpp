#pragma once
// One libssh session shared by many threads, each on its own channel.
//
// libssh lets one thread at a time into a session. Every libssh call runs as a
// short non-blocking step under the session lock; waiting happens outside the
// lock. At most one waiter polls the socket (the "poller"); the others sleep on
// a condition variable and are woken whenever any thread has pulled packets in,
// so no thread sleeps while its data sits in libssh's buffers.

#include <libssh/libssh.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace corvane::detail {

using Clock = std::chrono::steady_clock;

// A point in time after which a wait gives up; max() means never.
struct Deadline {
  Clock::time_point at = Clock::time_point::max();
  static Deadline never() { return {}; }
  static Deadline in(std::optional<double> seconds) {
    if (!seconds) return never();
    return {Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(*seconds))};
  }
  bool passed() const { return at != Clock::time_point::max() && Clock::now() >= at; }
};

enum class WaitStatus { Done, TimedOut, Stopped, Dead };

class Transport {
 public:
  // Takes ownership of a connected, authenticated session and of the socket
  // it runs on (libssh closes a socket it was given only when it fails on
  // it, not on disconnect or free), and switches the session to
  // non-blocking mode. `fed` counts the bytes written into the
  // socket by our own bridge when the socket is one end of a socket pair.
  Transport(ssh_session session, int owned_fd,
            std::shared_ptr<const std::atomic<std::uint64_t>> fed = nullptr);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  ssh_session session() const noexcept { return session_; }

  // Runs f under the session lock and wakes the other waiters when f may have
  // pulled packets off the socket.
  template <class F>
  auto locked(F&& f) {
    std::unique_lock lk(mu_);
    return step(lk, f);
  }

  // Repeats `attempt` (called under the lock; returns std::optional<R>, empty
  // meaning "not yet") until it yields a value, the deadline passes or the stop
  // token is set. The stop token is looked at between steps, at least every
  // 200 ms.
  template <class R, class F>
  WaitStatus drive(F&& attempt, Deadline deadline, std::optional<R>& out,
                   const std::stop_token& stop = {}) {
    std::unique_lock lk(mu_);
    for (;;) {
      if (!session_) return WaitStatus::Dead;
      std::uint64_t seen = gen_;
      out = step(lk, attempt);
      if (out) return WaitStatus::Done;
      if (dead_) return WaitStatus::Dead;
      if (stop.stop_requested()) return WaitStatus::Stopped;
      if (deadline.passed()) return WaitStatus::TimedOut;
      wait_for_activity(lk, seen, deadline, stop);
      if (stop.stop_requested()) return WaitStatus::Stopped;
    }
  }

  // Whether the connection is still up: libssh's view plus a cheap peek at the
  // socket for an orderly close by the peer.
  bool alive();
  // Marks the transport as dead (a failed step saw the socket go away).
  void mark_dead();
  bool dead() const noexcept { return dead_; }
  // Whether the kernel holds received bytes libssh has not pulled in yet.
  // Call under the lock (inside a step).
  bool input_waiting() const;

  // Closes the session: SSH disconnect, then frees it (and with it every
  // channel still open). Idempotent; later steps see closed() and do nothing.
  void shutdown();
  bool closed() const noexcept { return session_ == nullptr; }

  // Sends an SSH_MSG_IGNORE every `seconds` while the connection is idle or
  // busy alike; 0 or less sends none.
  void set_keepalive(int seconds);

  // Takes over a channel whose opening was given up (timed out or stopped):
  // once the server answers, it is closed, so such opens do not pile up
  // sessions on the server. Call under the lock (inside a step).
  void adopt_pending_open(ssh_channel c);

 private:
  // What a step sees of the socket before it runs, to tell afterwards whether
  // it pulled bytes in that another thread may be waiting for.
  struct Intake {
    int pending = 0;
    bool watched = false;      // somebody waits, so a pull must wake them
    std::uint64_t consumed = 0;
  };
  template <class F>
  auto step(std::unique_lock<std::mutex>&, F& f) {
    if (!pending_opens_.empty()) reap_pending_opens();
    Intake before = intake();
    auto result = f();
    after_step(before);
    return result;
  }
  int pending_input() const;
  // Bytes the kernel has handed to libssh so far (received minus still queued).
  std::uint64_t consumed_bytes() const;
  Intake intake() const;
  void after_step(const Intake& before);
  void wait_for_activity(std::unique_lock<std::mutex>& lk, std::uint64_t seen, Deadline deadline,
                         const std::stop_token& stop);
  void wake_poller();
  void reap_pending_opens();
  void keepalive_loop(std::stop_token stop, int interval);

  ssh_session session_;
  int fd_ = -1;
  int owned_fd_ = -1;
  dev_t owned_dev_ = 0;
  ino_t owned_ino_ = 0;
  std::shared_ptr<const std::atomic<std::uint64_t>> fed_;
  int wake_fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t gen_ = 0;
  bool poller_ = false;
  int sleepers_ = 0;  // threads waiting on cv_ for a step of another thread
  std::atomic<bool> dead_{false};
  std::vector<ssh_channel> pending_opens_;
  std::jthread keepalive_;
};

// Owns an ssh_channel; keeps the transport alive, so a channel may outlive
// the handler's connection. Closing and freeing are separate steps: close()
// may come from any thread while another reads or writes (that thread then
// sees the channel closed); the channel is freed only when the owner resets
// or destroys it.
class Channel {
 public:
  Channel() = default;
  Channel(std::shared_ptr<Transport> t, ssh_channel c, bool opened = true)
      : t_(std::move(t)), c_(c), opened_(opened) {}
  ~Channel() { reset(); }
  Channel(Channel&& o) noexcept : t_(std::move(o.t_)), c_(o.c_), opened_(o.opened_) {
    o.c_ = nullptr;
  }
  Channel& operator=(Channel&& o) noexcept {
    if (this != &o) {
      reset();
      t_ = std::move(o.t_);
      c_ = o.c_;
      opened_ = o.opened_;
      o.c_ = nullptr;
    }
    return *this;
  }
  ssh_channel get() const noexcept { return c_; }
  Transport& transport() const noexcept { return *t_; }
  const std::shared_ptr<Transport>& transport_ptr() const noexcept { return t_; }
  explicit operator bool() const noexcept { return c_ != nullptr; }
  // The server confirmed the open (until then a reset hands the channel to
  // the transport, which closes it when the answer comes).
  void mark_opened() noexcept { opened_ = true; }
  // Sends close (without waiting for the peer); the channel stays allocated,
  // so a thread still reading or writing on it sees it closed. Idempotent.
  void close();
  // Closes (if still open) and frees the channel.
  void reset();

 private:
  std::shared_ptr<Transport> t_;
  ssh_channel c_ = nullptr;
  bool opened_ = true;
};

// The last libssh error of a session, taken under the lock by the caller.
std::string session_error(ssh_session s);

}  // namespace corvane::detail
