#include "ssh/sftp_client.hpp"

#include <libssh/libssh.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "corvane/results.hpp"
#include "corvane/text.hpp"
#include "ssh/channel_ops.hpp"
#include "ssh/failures.hpp"

namespace corvane {

bool SFTPAttributes::is_dir() const noexcept { return mode && S_ISDIR(*mode); }
bool SFTPAttributes::is_link() const noexcept { return mode && S_ISLNK(*mode); }
bool SFTPAttributes::is_file() const noexcept { return mode && S_ISREG(*mode); }

std::string SFTPAttributes::repr() const {
  auto num = [](const auto& v) { return v ? std::to_string(*v) : std::string(ABSENT); };
  std::string m(ABSENT);
  if (mode) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0o%o", *mode);
    m = buf;
  }
  return "SFTPAttributes(filename=" + quoted(std::string_view(filename)) + ", size=" + num(size) +
         ", uid=" + num(uid) + ", gid=" + num(gid) + ", mode=" + m + ", atime=" + num(atime) +
         ", mtime=" + num(mtime) + ")";
}

}  // namespace corvane

namespace corvane::detail {

namespace {

// Upper bound for one incoming packet; OpenSSH's own limit is 256 KiB.
constexpr std::uint32_t kMaxPacket = 4 * 1024 * 1024;
// Largest read or write we ask for, even when the server allows more.
constexpr std::uint64_t kMaxChunk = 255 * 1024;
// Requests kept in flight by one pipelined transfer.
constexpr std::size_t kInFlight = 64;
// Bytes pulled off the channel in one locked step.
constexpr std::size_t kReadPerStep = 1024 * 1024;

std::uint32_t be32(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) | (std::uint32_t(u[2]) << 8) |
         std::uint32_t(u[3]);
}

void put32(char* p, std::uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

std::string status_text(std::uint32_t code) {
  switch (code) {
    case 1: return "End of file";
    case 2: return "No such file";
    case 3: return "Permission denied";
    case 4: return "Failure";
    case 5: return "Bad message";
    case 6: return "No connection";
    case 7: return "Connection lost";
    case 8: return "Operation unsupported";
    default: return "Unknown status " + std::to_string(code);
  }
}

}  // namespace

// ---- packets ------------------------------------------------------------------

Packet::Packet(std::uint8_t type) {
  data_.reserve(64);
  data_.append(4, '\0');  // length
  data_.push_back(static_cast<char>(type));
  data_.append(4, '\0');  // request id
}

Packet& Packet::u8(std::uint8_t v) {
  data_.push_back(static_cast<char>(v));
  return *this;
}

Packet& Packet::u32(std::uint32_t v) {
  char b[4];
  put32(b, v);
  data_.append(b, 4);
  return *this;
}

Packet& Packet::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  return u32(static_cast<std::uint32_t>(v));
}

Packet& Packet::str(std::string_view s) {
  u32(static_cast<std::uint32_t>(s.size()));
  data_.append(s.data(), s.size());
  return *this;
}

Packet& Packet::attrs(const SFTPAttributes& a) {
  std::uint32_t flags = 0;
  if (a.size) flags |= ATTR_SIZE;
  if (a.uid && a.gid) flags |= ATTR_UIDGID;
  if (a.mode) flags |= ATTR_PERMISSIONS;
  if (a.atime && a.mtime) flags |= ATTR_ACMODTIME;
  u32(flags);
  if (flags & ATTR_SIZE) u64(*a.size);
  if (flags & ATTR_UIDGID) u32(*a.uid).u32(*a.gid);
  if (flags & ATTR_PERMISSIONS) u32(*a.mode);
  if (flags & ATTR_ACMODTIME) u32(*a.atime).u32(*a.mtime);
  return *this;
}

std::uint8_t Reply::u8() {
  if (pos + 1 > body.size()) throw ProtocolError("SFTP reply too short");
  return static_cast<std::uint8_t>(body[pos++]);
}

std::uint32_t Reply::u32() {
  if (pos + 4 > body.size()) throw ProtocolError("SFTP reply too short");
  std::uint32_t v = be32(body.data() + pos);
  pos += 4;
  return v;
}

std::uint64_t Reply::u64() {
  std::uint64_t hi = u32();
  return (hi << 32) | u32();
}

std::string_view Reply::str_view() {
  std::uint32_t n = u32();
  if (pos + n > body.size()) throw ProtocolError("SFTP reply too short");
  std::string_view v(body.data() + pos, n);
  pos += n;
  return v;
}

std::string Reply::str() { return std::string(str_view()); }

SFTPAttributes Reply::attrs() {
  SFTPAttributes a;
  std::uint32_t flags = u32();
  if (flags & ATTR_SIZE) a.size = u64();
  if (flags & ATTR_UIDGID) {
    a.uid = u32();
    a.gid = u32();
  }
  if (flags & ATTR_PERMISSIONS) a.mode = u32();
  if (flags & ATTR_ACMODTIME) {
    a.atime = u32();
    a.mtime = u32();
  }
  if (flags & ATTR_EXTENDED) {
    std::uint32_t n = u32();
    for (std::uint32_t i = 0; i < n; ++i) {
      str_view();
      str_view();
    }
  }
  return a;
}

// ---- paths ----------------------------------------------------------------------

std::string normalize_remote(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string join_remote(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool safe_local_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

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
  c->send_bytes(init);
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
    Reply r = c->wait(c->send(p), deadline);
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
  t_->locked([&] {
    if (!t_->closed() && !t_->dead() && ch_ && ssh_channel_is_open(ch_.get()))
      ssh_channel_close(ch_.get());
    return 0;
  });
}

const std::shared_ptr<Transport>& SftpClient::transport_ptr() const { return t_; }

bool SftpClient::usable() const {
  std::lock_guard g(const_cast<std::mutex&>(mu_));
  return !closed_ && !failure_ && !t_->dead() && !t_->closed();
}

void SftpClient::send_bytes(const std::string& bytes) {
  std::lock_guard wl(write_mu_);
  {
    std::lock_guard g(mu_);
    if (failure_) std::rethrow_exception(failure_);
  }
  detail::write_all(ch_, bytes.data(), bytes.size(), Deadline::never());
}

std::uint32_t SftpClient::send(Packet& p) {
  std::string& b = p.bytes();
  std::uint32_t id;
  {
    std::lock_guard g(mu_);
    id = next_id_++;
    if (next_id_ == 0) next_id_ = 1;
  }
  put32(b.data(), static_cast<std::uint32_t>(b.size() - 4));
  put32(b.data() + 5, id);
  send_bytes(b);
  return id;
}

std::vector<std::uint32_t> SftpClient::send_batch(std::vector<Packet>& ps) {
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
  send_bytes(all);
  return ids;
}

void SftpClient::read_some(std::vector<Reply>& out, Deadline deadline) {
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
        deadline, got);
    switch (status) {
      case WaitStatus::Done:
        if (*got == -1) throw ConnectionLost("SFTP channel closed");
        if (*got == -2) throw_failure(*t_, "SFTP read");
        break;
      case WaitStatus::TimedOut:
        throw WaitTimeout("SFTP: timed out");
      case WaitStatus::Stopped:
        throw WaitStopped();
      case WaitStatus::Dead:
        throw ConnectionLost("SFTP: connection lost");
    }
  }
}

Reply SftpClient::wait(std::uint32_t id, Deadline deadline) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (auto it = replies_.find(id); it != replies_.end()) {
      Reply r = std::move(it->second);
      replies_.erase(it);
      return r;
    }
    if (failure_) std::rethrow_exception(failure_);
    if (deadline.passed()) throw WaitTimeout("SFTP: timed out");
    if (reading_) {
      if (deadline.at == Clock::time_point::max())
        cv_.wait(lk);
      else
        cv_.wait_until(lk, deadline.at);
      continue;
    }
    reading_ = true;
    lk.unlock();
    std::vector<Reply> got;
    std::exception_ptr err;
    bool timed_out = false;
    try {
      read_some(got, deadline);
    } catch (const WaitTimeout&) {
      timed_out = true;  // this waiter gives up; the channel is fine
    } catch (...) {
      err = std::current_exception();
    }
    lk.lock();
    reading_ = false;
    for (auto& r : got) replies_[r.id] = std::move(r);
    if (err && !failure_) failure_ = err;
    cv_.notify_all();
    if (timed_out && replies_.find(id) == replies_.end()) throw WaitTimeout("SFTP: timed out");
  }
}

bool SftpClient::check_status(Reply& r, const std::string& path, bool eof_ok) {
  if (r.type != FXP_STATUS) throw ProtocolError("unexpected SFTP reply type " + std::to_string(r.type));
  std::uint32_t code = r.u32();
  if (code == 0) return true;
  if (code == 1 && eof_ok) return false;
  std::string message;
  if (r.pos < r.body.size()) {
    try {
      message = r.str();
    } catch (const ProtocolError&) {
    }
  }
  if (message.empty()) message = status_text(code);
  throw SFTPStatusError(static_cast<int>(code), path.empty() ? message : message + ": " + path);
}

Reply SftpClient::expect(Reply r, std::uint8_t type, const std::string& path) {
  if (r.type == type) return r;
  check_status(r, path);
  throw ProtocolError("unexpected SFTP reply type " + std::to_string(r.type));
}

// ---- operations --------------------------------------------------------------------

SFTPAttributes SftpClient::stat(const std::string& path) {
  Packet p(FXP_STAT);
  p.str(path);
  return expect(call(std::move(p)), FXP_ATTRS, path).attrs();
}

SFTPAttributes SftpClient::lstat(const std::string& path) {
  Packet p(FXP_LSTAT);
  p.str(path);
  return expect(call(std::move(p)), FXP_ATTRS, path).attrs();
}

SFTPAttributes SftpClient::fstat(const std::string& handle, const std::string& path) {
  Packet p(FXP_FSTAT);
  p.str(handle);
  return expect(call(std::move(p)), FXP_ATTRS, path).attrs();
}

std::vector<SFTPAttributes> SftpClient::listdir(const std::string& path) {
  Packet op(FXP_OPENDIR);
  op.str(path);
  std::string handle = expect(call(std::move(op)), FXP_HANDLE, path).str();
  std::vector<SFTPAttributes> out;
  try {
    for (;;) {
      Packet rd(FXP_READDIR);
      rd.str(handle);
      Reply r = call(std::move(rd));
      if (r.type == FXP_STATUS) {
        if (!check_status(r, path, true)) break;
        continue;
      }
      r = expect(std::move(r), FXP_NAME, path);
      std::uint32_t count = r.u32();
      for (std::uint32_t i = 0; i < count; ++i) {
        std::string name = r.str();
        std::string longname = r.str();
        SFTPAttributes a = r.attrs();
        if (name == "." || name == "..") continue;
        a.filename = std::move(name);
        a.longname = std::move(longname);
        out.push_back(std::move(a));
      }
    }
  } catch (...) {
    try {
      close_handle(handle, path);
    } catch (...) {
    }
    throw;
  }
  close_handle(handle, path);
  return out;
}

void SftpClient::mkdir(const std::string& path, int mode) {
  Packet p(FXP_MKDIR);
  SFTPAttributes a;
  a.mode = static_cast<std::uint32_t>(mode);
  p.str(path).attrs(a);
  Reply r = call(std::move(p));
  check_status(r, path);
}

bool SftpClient::exists(const std::string& path) {
  try {
    stat(path);
    return true;
  } catch (const SFTPStatusError&) {
    return false;
  }
}

void SftpClient::makedirs(const std::string& path) {
  if (path.empty() || path == "/" || path == ".") return;
  bool absolute = path.front() == '/';
  std::string prefix;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = std::min(path.find('/', i), path.size());
    std::string part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty()) continue;
    prefix = prefix.empty() ? (absolute ? "/" + part : part) : prefix + "/" + part;
    if (exists(prefix)) continue;
    try {
      mkdir(prefix, 0777);
    } catch (const SFTPStatusError&) {
    }
  }
}

void SftpClient::rmdir(const std::string& path) {
  Packet p(FXP_RMDIR);
  p.str(path);
  Reply r = call(std::move(p));
  check_status(r, path);
}

void SftpClient::remove(const std::string& path) {
  Packet p(FXP_REMOVE);
  p.str(path);
  Reply r = call(std::move(p));
  check_status(r, path);
}

void SftpClient::rename(const std::string& from, const std::string& to) {
  if (has_extension("posix-rename@openssh.com")) {
    Packet p(FXP_EXTENDED);
    p.str("posix-rename@openssh.com").str(from).str(to);
    Reply r = call(std::move(p));
    check_status(r, from);
    return;
  }
  Packet p(FXP_RENAME);
  p.str(from).str(to);
  Reply r = call(std::move(p));
  check_status(r, from);
}

void SftpClient::setstat(const std::string& path, const SFTPAttributes& a) {
  Packet p(FXP_SETSTAT);
  p.str(path).attrs(a);
  Reply r = call(std::move(p));
  check_status(r, path);
}

void SftpClient::symlink(const std::string& target, const std::string& link) {
  // OpenSSH's server takes the target first, against the draft's order; the
  // other common servers follow OpenSSH.
  Packet p(FXP_SYMLINK);
  p.str(target).str(link);
  Reply r = call(std::move(p));
  check_status(r, link);
}

std::string SftpClient::readlink(const std::string& path) {
  Packet p(FXP_READLINK);
  p.str(path);
  Reply r = expect(call(std::move(p)), FXP_NAME, path);
  if (r.u32() < 1) throw ProtocolError("SFTP readlink gave no name");
  return r.str();
}

std::string SftpClient::open_file(const std::string& path, std::uint32_t flags) {
  Packet p(FXP_OPEN);
  p.str(path).u32(flags).attrs(SFTPAttributes{});
  return expect(call(std::move(p)), FXP_HANDLE, path).str();
}

SFTPAttributes SftpClient::fstat_and_close(const std::string& handle, const std::string& path) {
  std::vector<Packet> both;
  both.emplace_back(FXP_FSTAT).str(handle);
  both.emplace_back(FXP_CLOSE).str(handle);
  auto ids = send_batch(both);
  Reply attrs = wait(ids[0]);
  Reply closed = wait(ids[1]);
  check_status(closed, path);
  return expect(std::move(attrs), FXP_ATTRS, path).attrs();
}

void SftpClient::close_handle(const std::string& handle, const std::string& path) {
  Packet p(FXP_CLOSE);
  p.str(handle);
  Reply r = call(std::move(p));
  check_status(r, path);
}

// ---- pipelined transfers -------------------------------------------------------------

std::uint64_t SftpClient::read_all(const std::string& handle, const std::string& path,
                                   std::uint64_t offset, std::optional<std::uint64_t> size_hint,
                                   const Sink& sink,
                                   const std::function<void(std::uint64_t)>& progress) {
  struct Req {
    std::uint32_t id;
    std::uint64_t off;
    std::uint32_t len;
    bool probe;  // at or past the expected end
  };
  std::deque<Req> inflight;
  std::uint64_t next = offset, total = 0;
  bool eof = false, probing = false;
  const auto chunk = static_cast<std::uint32_t>(read_chunk_);
  std::vector<Packet> batch;
  std::vector<Req> reqs;
  auto ask = [&](std::uint64_t off, std::uint32_t len, bool probe) {
    Packet p(FXP_READ);
    p.str(handle).u64(off).u32(len);
    batch.push_back(std::move(p));
    reqs.push_back({0, off, len, probe});
  };
  auto flush = [&] {
    if (batch.empty()) return;
    auto ids = send_batch(batch);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      reqs[i].id = ids[i];
      inflight.push_back(reqs[i]);
    }
    batch.clear();
    reqs.clear();
  };
  try {
    for (;;) {
      while (!eof && inflight.size() + reqs.size() < kInFlight) {
        if (size_hint && next < *size_hint) {
          auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, *size_hint - next));
          ask(next, len, false);
          next += len;
          continue;
        }
        // At the expected end (or with none known), one probe at a time finds
        // the real end; it travels with the last reads, so a file that is
        // exactly as long as expected costs no extra round trip.
        if (probing) break;
        probing = true;
        ask(next, chunk, true);
        next += chunk;
      }
      flush();
      if (inflight.empty()) break;
      Req rq = inflight.front();
      inflight.pop_front();
      Reply r = wait(rq.id);
      if (rq.probe) probing = false;
      if (r.type == FXP_DATA) {
        std::string_view data = r.str_view();
        if (data.size() > rq.len) throw ProtocolError("SFTP server sent more than asked for");
        if (data.empty()) {
          eof = true;
          continue;
        }
        sink(rq.off, data);
        total += data.size();
        if (data.size() < rq.len) {
          // A short read: ask again for the rest of that range.
          if (rq.probe) probing = true;
          ask(rq.off + data.size(), rq.len - static_cast<std::uint32_t>(data.size()), rq.probe);
          flush();
        }
        if (progress) progress(total);
      } else if (!check_status(r, path, true)) {
        eof = true;
      }
    }
  } catch (...) {
    // Collect the replies still due, so that none lingers in a shared client.
    for (const auto& rq : inflight) {
      try {
        wait(rq.id);
      } catch (...) {
        break;
      }
    }
    throw;
  }
  return total;
}

std::uint64_t SftpClient::write_all(const std::string& handle, const std::string& path,
                                    std::uint64_t offset, const Source& source,
                                    const std::function<void(std::uint64_t)>& progress) {
  std::deque<std::pair<std::uint32_t, std::size_t>> inflight;
  std::uint64_t off = offset, total = 0;
  bool end = false;
  std::vector<char> buf(write_chunk_);
  try {
    for (;;) {
      std::vector<Packet> batch;
      std::vector<std::size_t> lens;
      std::size_t batch_bytes = 0;
      while (!end && inflight.size() + batch.size() < kInFlight && batch_bytes < 512 * 1024) {
        std::size_t n = source(off, buf.data(), buf.size());
        if (n == 0) {
          end = true;
          break;
        }
        Packet p(FXP_WRITE);
        p.bytes().reserve(32 + handle.size() + n);
        p.str(handle).u64(off).str(std::string_view(buf.data(), n));
        batch.push_back(std::move(p));
        lens.push_back(n);
        off += n;
        batch_bytes += n;
      }
      if (!batch.empty()) {
        auto ids = send_batch(batch);
        for (std::size_t i = 0; i < ids.size(); ++i) inflight.emplace_back(ids[i], lens[i]);
      }
      if (inflight.empty()) break;
      auto [id, len] = inflight.front();
      inflight.pop_front();
      Reply r = wait(id);
      check_status(r, path);
      total += len;
      if (progress) progress(total);
    }
  } catch (...) {
    for (const auto& [id, len] : inflight) {
      try {
        wait(id);
      } catch (...) {
        break;
      }
    }
    throw;
  }
  return total;
}

}  // namespace corvane::detail
