// The request layer of the SFTP client: opening the channel, writing
// packets and matching replies to requests by id. One waiter at a time reads
// off the channel (the reader role) and hands replies to the others.

#include <libssh/libssh.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "ssh/channel_ops.hpp"
#include "ssh/failures.hpp"
#include "ssh/sftp_client.hpp"

namespace corvane::detail {

namespace {

// Upper bound for one incoming packet; OpenSSH's own limit is 256 KiB.
constexpr std::uint32_t kMaxPacket = 4 * 1024 * 1024;
// Largest read or write we ask for, even when the server allows more.
constexpr std::uint64_t kMaxChunk = 255 * 1024;
// Bytes pulled off the channel in one locked step.
constexpr std::size_t kReadPerStep = 1024 * 1024;
constexpr const char* kTimedOut = "SFTP request timed out";

}  // namespace

// ---- the client -------------------------------------------------------------------

SftpClient::SftpClient(std::shared_ptr<Transport> t) : t_(std::move(t)), rbuf_(256 * 1024) {}

SftpClient::~SftpClient() = default;

std::shared_ptr<SftpClient> SftpClient::open(const std::shared_ptr<Transport>& t,
                                             Deadline deadline) {
  std::shared_ptr<SftpClient> c(new SftpClient(t));
  c->ch_ = open_session_channel(t, deadline);
  drive_call(*t, [&] { return ssh_channel_request_subsystem(c->ch_.get(), "sftp"); }, deadline,
             "Could not start the SFTP subsystem");

  std::string init(9, '\0');
  put32(init.data(), 5);
  init[4] = static_cast<char>(FXP_INIT);
  put32(init.data() + 5, 3);
  c->send_bytes(init, deadline);
  Reply v = c->wait(0, deadline);  // VERSION carries no request id
  if (v.type != FXP_VERSION) throw ProtocolError("SFTP server sent no version");
  std::uint32_t version = v.u32();
  if (version < 3) throw ProtocolError("SFTP version " + std::to_string(version) + " not supported");
  while (v.pos < v.body.size()) {
    std::string name = v.str();
    c->extensions_[name] = v.str();
  }

  if (c->has_extension("limits@openssh.com")) {
    Packet p(FXP_EXTENDED);
    p.str("limits@openssh.com");
    Reply r = c->wait(c->send(p, deadline), deadline);
    if (r.type == FXP_EXTENDED_REPLY) {
      r.u64();  // packet length
      std::uint64_t max_read = r.u64(), max_write = r.u64();
      if (max_read) c->read_chunk_ = static_cast<std::size_t>(std::min(max_read, kMaxChunk));
      if (max_write) c->write_chunk_ = static_cast<std::size_t>(std::min(max_write, kMaxChunk));
    }
  }
  return c;
}

void SftpClient::close() {
  {
    std::lock_guard g(mu_);
    if (closed_) return;
    closed_ = true;
    if (!failure_) failure_ = std::make_exception_ptr(ConnectionLost("SFTP client closed"));
    cv_.notify_all();
  }
  ch_.close();  // freed with the client, so a reader still on it sees it closed
}

const std::shared_ptr<Transport>& SftpClient::transport_ptr() const { return t_; }

bool SftpClient::usable() const {
  std::lock_guard g(const_cast<std::mutex&>(mu_));
  return !closed_ && !failure_ && !t_->dead() && !t_->closed();
}

void SftpClient::send_bytes(const std::string& bytes, Deadline deadline) {
  std::lock_guard wl(write_mu_);
  {
    std::lock_guard g(mu_);
    if (failure_) std::rethrow_exception(failure_);
  }
  try {
    detail::write_all(ch_, bytes.data(), bytes.size(), deadline);
  } catch (const WaitTimeout&) {
    abandon(std::make_exception_ptr(WaitTimeout(kTimedOut)));
    throw WaitTimeout(kTimedOut);
  } catch (...) {
    // A packet may have been cut short: nothing more can follow it.
    abandon(std::current_exception());
    throw;
  }
}

std::uint32_t SftpClient::send(Packet& p, Deadline deadline) {
  std::string& b = p.bytes();
  std::uint32_t id;
  {
    std::lock_guard g(mu_);
    id = next_id_++;
    if (next_id_ == 0) next_id_ = 1;
  }
  put32(b.data(), static_cast<std::uint32_t>(b.size() - 4));
  put32(b.data() + 5, id);
  send_bytes(b, deadline);
  return id;
}

std::vector<std::uint32_t> SftpClient::send_batch(std::vector<Packet>& ps, Deadline deadline) {
  std::vector<std::uint32_t> ids;
  if (ps.empty()) return ids;
  std::string all;
  std::size_t total = 0;
  for (auto& p : ps) total += p.bytes().size();
  all.reserve(total);
  {
    std::lock_guard g(mu_);
    for (auto& p : ps) {
      std::uint32_t id = next_id_++;
      if (next_id_ == 0) next_id_ = 1;
      std::string& b = p.bytes();
      put32(b.data(), static_cast<std::uint32_t>(b.size() - 4));
      put32(b.data() + 5, id);
      ids.push_back(id);
    }
  }
  for (auto& p : ps) all += p.bytes();
  send_bytes(all, deadline);
  return ids;
}

void SftpClient::abandon(std::exception_ptr why) {
  {
    std::lock_guard g(mu_);
    if (!failure_) failure_ = std::move(why);
    cv_.notify_all();
  }
  abandoned_.request_stop();
  close();
}

void SftpClient::read_some(std::vector<Reply>& out, Deadline deadline,
                           const std::stop_token& stop) {
  for (;;) {
    while (inbuf_.size() - inpos_ >= 4) {
      std::uint32_t len = be32(inbuf_.data() + inpos_);
      if (len < 1 || len > kMaxPacket) throw ProtocolError("SFTP packet of bad length");
      if (inbuf_.size() - inpos_ < 4 + std::size_t(len)) break;
      Reply r;
      const char* p = inbuf_.data() + inpos_ + 4;
      r.type = static_cast<std::uint8_t>(p[0]);
      if (r.type == FXP_VERSION) {
        r.body.assign(p + 1, len - 1);
      } else {
        if (len < 5) throw ProtocolError("SFTP packet too short");
        r.id = be32(p + 1);
        r.body.assign(p + 5, len - 5);
      }
      out.push_back(std::move(r));
      inpos_ += 4 + len;
    }
    if (inpos_ == inbuf_.size()) {
      inbuf_.clear();
      inpos_ = 0;
    } else if (inpos_ > kReadPerStep) {
      inbuf_.erase(0, inpos_);
      inpos_ = 0;
    }
    if (!out.empty()) return;

    std::optional<int> got;
    ssh_channel ch = ch_.get();
    auto status = t_->drive<int>(
        [&]() -> std::optional<int> {
          if (t_->closed()) return -1;
          std::size_t n_total = 0;
          while (n_total < kReadPerStep) {
            int n = ssh_channel_read_nonblocking(ch, rbuf_.data(),
                                                 static_cast<uint32_t>(rbuf_.size()), 0);
            if (n <= 0) {
              if (n == SSH_ERROR && n_total == 0) return -2;
              break;
            }
            inbuf_.append(rbuf_.data(), static_cast<std::size_t>(n));
            n_total += static_cast<std::size_t>(n);
          }
          // The server's error stream is not part of the protocol; keep it drained.
          while (ssh_channel_read_nonblocking(ch, rbuf_.data(), static_cast<uint32_t>(rbuf_.size()),
                                              1) > 0) {
          }
          if (n_total > 0) return static_cast<int>(n_total);
          if (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch)) return -1;
          return std::nullopt;
        },
        deadline, got, stop);
    switch (status) {
      case WaitStatus::Done:
        if (*got == -1) throw ConnectionLost("SFTP channel closed");
        if (*got == -2) throw_failure(*t_, "SFTP read");
        break;
      case WaitStatus::TimedOut:
        throw WaitTimeout(kTimedOut);
      case WaitStatus::Stopped:
        throw WaitStopped();
      case WaitStatus::Dead:
        throw ConnectionLost("SFTP: connection lost");
    }
  }
}

namespace {

// Requests a stop of `target` when its token's stop is requested.
struct StopRelay {
  std::stop_source* target;
  void operator()() const { target->request_stop(); }
};

}  // namespace

Reply SftpClient::wait(std::uint32_t id, Deadline deadline, const std::stop_token& stop) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (auto it = replies_.find(id); it != replies_.end()) {
      Reply r = std::move(it->second);
      replies_.erase(it);
      return r;
    }
    if (failure_) std::rethrow_exception(failure_);
    if (stop.stop_requested()) throw WaitStopped();
    if (deadline.passed()) {
      // The server is stuck or gone: later callers get a fresh client
      // instead of queueing behind this one.
      lk.unlock();
      abandon(std::make_exception_ptr(WaitTimeout(kTimedOut)));
      lk.lock();
      continue;
    }
    if (reading_) {
      auto until = deadline.at;
      // A stop is noticed within a tenth of a second.
      if (stop.stop_possible()) until = std::min(until, Clock::now() + std::chrono::milliseconds(100));
      if (until == Clock::time_point::max())
        cv_.wait(lk);
      else
        cv_.wait_until(lk, until);
      continue;
    }
    reading_ = true;
    lk.unlock();
    std::vector<Reply> got;
    std::exception_ptr err;
    {
      // The reader stops for its caller's stop and for the client breaking.
      std::optional<std::stop_source> either;
      std::optional<std::stop_callback<StopRelay>> relay_caller, relay_abandon;
      std::stop_token reader_stop = abandoned_.get_token();
      if (stop.stop_possible()) {
        either.emplace();
        relay_caller.emplace(stop, StopRelay{&*either});
        relay_abandon.emplace(abandoned_.get_token(), StopRelay{&*either});
        reader_stop = either->get_token();
      }
      try {
        read_some(got, deadline, reader_stop);
      } catch (const WaitTimeout&) {
        // Seen as a passed deadline on the next round.
      } catch (const WaitStopped&) {
        // Either the caller's stop or a failure set by another waiter; both
        // are looked at on the next round. The channel is fine.
      } catch (...) {
        err = std::current_exception();
      }
    }
    lk.lock();
    reading_ = false;
    for (auto& r : got) replies_[r.id] = std::move(r);
    if (err && !failure_) failure_ = err;
    cv_.notify_all();
  }
}

}  // namespace corvane::detail
