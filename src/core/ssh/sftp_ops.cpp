// The handler's single SFTP operations, remote file objects and the remote walk.

#include <cstring>

#include "corvane/ssh_handler.hpp"
#include "encoding.hpp"
#include "ssh/connection.hpp"
#include "ssh/sftp_client.hpp"

namespace corvane {

using namespace detail;

namespace {

// Time limit for opening the SFTP client when the config sets no command timeout; once opened,
// calls use the configured limit.
constexpr double kOpenTimeout = 30.0;

// Number of characters in UTF-8 text: every byte that does not continue a sequence.
std::size_t utf8_length(std::string_view text) {
  // Counts every byte except UTF-8 continuation bytes (10xxxxxx); for example the two bytes 0xC3
  // 0xA9 of "é" count as one character.
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Turns a Python-style mode into SFTP open flags and the three access outputs; for example "rb+"
// gives kind 'r' with plus, so the file is readable and writable with FXF_READ|FXF_WRITE, while
// "a" gives FXF_WRITE|FXF_CREAT|FXF_APPEND with append set.
std::uint32_t open_flags(const std::string& mode, bool& readable, bool& writable, bool& append) {
  std::uint32_t flags = 0;
  bool plus = mode.find('+') != std::string::npos;
  char kind = 0;
  for (char c : mode) {
    if (c == 'r' || c == 'w' || c == 'a' || c == 'x') {
      // A second mode letter marks the mode invalid, so "rw" is rejected, and any letter other
      // than '+' or 'b' does the same.
      if (kind) kind = '?';
      else kind = c;
    } else if (c != '+' && c != 'b') {
      kind = '?';
    }
  }
  // The outputs are assigned before the switch, so they are written even when the mode then
  // throws; a mode of only "+" or "b" leaves kind 0 and also throws.
  readable = kind == 'r' || plus;
  writable = kind != 'r' || plus;
  append = kind == 'a';
  switch (kind) {
    case 'r': flags = FXF_READ; break;
    case 'w': flags = FXF_WRITE | FXF_CREAT | FXF_TRUNC; break;
    case 'a': flags = FXF_WRITE | FXF_CREAT | FXF_APPEND; break;
    case 'x': flags = FXF_WRITE | FXF_CREAT | FXF_EXCL; break;
    default: throw std::invalid_argument("invalid file mode: " + quoted(std::string_view(mode)));
  }
  if (plus) flags |= FXF_READ | FXF_WRITE;
  return flags;
}

std::string q(const std::string& text) { return quoted(std::string_view(text)); }

// Each call gets a fresh limit built from the configured command timeout.
CallLimit limit_of(const SSHHandler& h) { return sftp_limit(h.config().command_timeout); }

}  // namespace

// ---- the shared client ------------------------------------------------------------

std::shared_ptr<SftpClient> SSHHandler::_sftp() {
  // The live transport is fetched before taking sftp_mu_; the cached client is replaced when
  // absent, broken, or bound to an older transport, and callers keep their own shared_ptr, so a
  // replaced client stays alive while in use.
  auto t = _live_transport();
  std::lock_guard g(sftp_mu_);
  if (!sftp_ || !sftp_->usable() || sftp_->transport_ptr() != t) {
    // Opening waits no longer than any other call would.
    double limit = config_->command_timeout.value_or(kOpenTimeout);
    sftp_ = sftp_mapped(config_->host, [&] { return SftpClient::open(t, Deadline::in(limit)); });
  }
  return sftp_;
}

bool SSHHandler::_remote_exists(const std::string& path) {
  auto c = _sftp();
  return sftp_mapped(config_->host, [&] { return c->exists(normalize_remote(path), limit_of(*this)); });
}

bool SSHHandler::_remote_is_dir(const std::string& path) {
  auto c = _sftp();
  return sftp_mapped(config_->host, [&] {
    try {
      // Any SFTP status error, such as a missing path, answers false instead of throwing; other
      // failures still escape.
      return c->stat(normalize_remote(path), limit_of(*this)).is_dir();
    } catch (const SFTPStatusError&) {
      return false;
    }
  });
}

void SSHHandler::_mkdir_p(const std::string& remote_dir) {
  auto c = _sftp();
  sftp_mapped(config_->host, [&] { c->makedirs(normalize_remote(remote_dir), limit_of(*this)); });
}

// ---- single operations -----------------------------------------------------------

OperationResult<std::vector<std::string>> SSHHandler::listdir(const std::string& path,
                                                              SFTPCallOptions o) {
  return _guard("listdir", o.safe, [&] {
    auto c = _sftp();
    return sftp_mapped(config_->host, [&] {
      std::vector<std::string> names;
      // Only the names are kept from the listed attribute records, moved out rather than copied.
      for (auto& a : c->listdir(normalize_remote(path), limit_of(*this))) names.push_back(std::move(a.filename));
      return names;
    });
  });
}

OperationResult<std::vector<SFTPAttributes>> SSHHandler::listdir_attr(const std::string& path,
                                                                      SFTPCallOptions o) {
  return _guard("listdir_attr", o.safe, [&] {
    auto c = _sftp();
    return sftp_mapped(config_->host, [&] { return c->listdir(normalize_remote(path), limit_of(*this)); });
  });
}

OperationResult<SFTPAttributes> SSHHandler::stat(const std::string& path, SFTPCallOptions o) {
  return _guard("stat", o.safe, [&] {
    auto c = _sftp();
    return sftp_mapped(config_->host, [&] { return c->stat(normalize_remote(path), limit_of(*this)); });
  });
}

OperationResult<SFTPAttributes> SSHHandler::lstat(const std::string& path, SFTPCallOptions o) {
  return _guard("lstat", o.safe, [&] {
    auto c = _sftp();
    return sftp_mapped(config_->host, [&] { return c->lstat(normalize_remote(path), limit_of(*this)); });
  });
}

OperationResult<bool> SSHHandler::exists(const std::string& path, SFTPCallOptions o) {
  return _guard("exists", o.safe, [&] { return _remote_exists(path); });
}

OperationResult<bool> SSHHandler::isdir(const std::string& path, SFTPCallOptions o) {
  return _guard("isdir", o.safe, [&] { return _remote_is_dir(path); });
}

OperationResult<std::string> SSHHandler::realpath(const std::string& path, SFTPCallOptions o) {
  return _guard("realpath", o.safe, [&] {
    auto c = _sftp();
    // The empty path means the start folder, as ".".
    std::string p = path.empty() ? std::string(".") : normalize_remote(path);
    return sftp_mapped(config_->host, [&] { return c->realpath(p, limit_of(*this)); });
  });
}

OperationResult<Unit> SSHHandler::mkdir(const std::string& path, MkdirOptions o) {
  return _guard("mkdir", o.safe, [&] {
    auto c = _sftp();
    sftp_mapped(config_->host, [&] { c->mkdir(normalize_remote(path), o.mode, limit_of(*this)); });
    return Unit{};
  });
}

OperationResult<Unit> SSHHandler::makedirs(const std::string& path, SFTPCallOptions o) {
  return _guard("makedirs", o.safe, [&] {
    _mkdir_p(path);
    return Unit{};
  });
}

OperationResult<Unit> SSHHandler::rmdir(const std::string& path, SFTPCallOptions o) {
  return _guard("rmdir", o.safe, [&] {
    auto c = _sftp();
    sftp_mapped(config_->host, [&] { c->rmdir(normalize_remote(path), limit_of(*this)); });
    return Unit{};
  });
}

OperationResult<Unit> SSHHandler::remove(const std::string& path, SFTPCallOptions o) {
  return _guard("remove", o.safe, [&] {
    auto c = _sftp();
    sftp_mapped(config_->host, [&] { c->remove(normalize_remote(path), limit_of(*this)); });
    return Unit{};
  });
}

OperationResult<Unit> SSHHandler::rename(const std::string& old_path, const std::string& new_path,
                                         SFTPCallOptions o) {
  return _guard("rename", o.safe, [&] {
    auto c = _sftp();
    sftp_mapped(config_->host,
                [&] { c->rename(normalize_remote(old_path), normalize_remote(new_path), limit_of(*this)); });
    return Unit{};
  });
}

OperationResult<Unit> SSHHandler::chmod(const std::string& path, int mode, SFTPCallOptions o) {
  return _guard("chmod", o.safe, [&] {
    auto c = _sftp();
    SFTPAttributes a;
    // Only the mode is assigned in a fresh attribute record before setstat.
    a.mode = static_cast<std::uint32_t>(mode);
    sftp_mapped(config_->host, [&] { c->setstat(normalize_remote(path), a, limit_of(*this)); });
    return Unit{};
  });
}

OperationResult<Unit> SSHHandler::chown(const std::string& path, int uid, int gid,
                                        SFTPCallOptions o) {
  return _guard("chown", o.safe, [&] {
    auto c = _sftp();
    SFTPAttributes a;
    // Negative ids wrap on the cast, so -1 becomes 0xFFFFFFFF.
    a.uid = static_cast<std::uint32_t>(uid);
    a.gid = static_cast<std::uint32_t>(gid);
    sftp_mapped(config_->host, [&] { c->setstat(normalize_remote(path), a, limit_of(*this)); });
    return Unit{};
  });
}

OperationResult<Unit> SSHHandler::symlink(const std::string& source, const std::string& dest,
                                          SFTPCallOptions o) {
  return _guard("symlink", o.safe, [&] {
    auto c = _sftp();
    // The source is sent as given, since it is the text stored in the link; only dest is
    // normalized.
    sftp_mapped(config_->host, [&] { c->symlink(source, normalize_remote(dest), limit_of(*this)); });
    return Unit{};
  });
}

OperationResult<std::string> SSHHandler::readlink(const std::string& path, SFTPCallOptions o) {
  return _guard("readlink", o.safe, [&] {
    auto c = _sftp();
    return sftp_mapped(config_->host, [&] { return c->readlink(normalize_remote(path), limit_of(*this)); });
  });
}

OperationResult<RemoteFile> SSHHandler::open(const std::string& path, OpenOptions o) {
  return _guard("open", o.safe, [&] {
    // The state is filled before the handle exists, so a failed open leaves nothing to close.
    auto st = std::make_unique<RemoteFileState>();
    bool append = false;
    std::uint32_t flags = open_flags(o.mode, st->readable, st->writable, append);
    st->client = _sftp();
    st->host = config_->host;
    st->path = normalize_remote(path);
    st->mode = o.mode;
    st->limit = limit_of(*this);
    // A negative bufsize keeps the state's default; 0 makes each write go out at once, since write
    // sends when the buffer reaches max(bufsize, 1).
    if (o.bufsize == 0) st->bufsize = 0;
    else if (o.bufsize > 0) st->bufsize = static_cast<std::size_t>(o.bufsize);
    sftp_mapped(config_->host, [&] {
      st->handle = st->client->open_file(st->path, flags, st->limit);
      if (append) {
        try {
          // In append mode writing starts at the current size; if fstat fails, the just-opened
          // handle is closed before rethrowing so it is not leaked.
          st->pos = st->client->fstat(st->handle, st->path, st->limit).size.value_or(0);
        } catch (...) {
          st->client->close_handle(st->handle, st->path, st->limit);
          throw;
        }
      }
    });
    return RemoteFile(std::move(st));
  });
}

OperationResult<std::string> SSHHandler::read_text(const std::string& path, TextOptions o) {
  return _guard("read_text", o.safe, [&] {
    check_encoding(o.encoding);
    auto c = _sftp();
    std::string p = normalize_remote(path);
    std::string bytes = sftp_mapped(config_->host, [&] {
      std::string out;
      CallLimit lim = limit_of(*this);
      c->with_file(p, FXF_READ, lim, [&](const std::string& handle) {
        c->read_all(
            handle, p, 0, std::nullopt,
            [&](std::uint64_t off, std::string_view data) {
              // Each chunk is placed at its own offset, growing the string as needed, so chunks
              // reported in any order land in the right place.
              if (out.size() < off + data.size()) out.resize(off + data.size());
              std::memcpy(out.data() + off, data.data(), data.size());
            },
            lim);
      });
      return out;
    });
    return decode(bytes, o.encoding);
  });
}

OperationResult<std::size_t> SSHHandler::write_text(const std::string& path, const std::string& data,
                                                    TextOptions o) {
  return _guard("write_text", o.safe, [&] {
    std::string bytes = encode(data, o.encoding);
    auto c = _sftp();
    std::string p = normalize_remote(path);
    sftp_mapped(config_->host, [&] {
      CallLimit lim = limit_of(*this);
      c->with_file(p, FXF_WRITE | FXF_CREAT | FXF_TRUNC, lim, [&](const std::string& handle) {
        c->write_all(
            handle, p, 0,
            [&](std::uint64_t off, char* buf, std::size_t max) {
              // Supplies bytes at the asked offset and 0 once the end is reached; for 10 bytes and
              // max 8, offset 0 gives 8, offset 8 gives 2, offset 10 gives 0.
              std::size_t n =
                  off < bytes.size() ? std::min<std::size_t>(max, bytes.size() - off) : 0;
              std::memcpy(buf, bytes.data() + off, n);
              return n;
            },
            lim);
      });
    });
    // The result counts characters of the given text, not encoded bytes written; "héllo" is six
    // UTF-8 bytes but returns 5.
    return utf8_length(data);
  });
}

RemoteWalk SSHHandler::walk(const std::string& remote_path) {
  return RemoteWalk(_sftp(), normalize_remote(remote_path), config_->command_timeout);
}

// ---- RemoteFile --------------------------------------------------------------------------

namespace {

// Splits the write buffer into write_chunk-sized WRITE packets at file offsets counted from
// wbuf_at, sending them without waiting; with 100 KiB and a 32 KiB chunk, packets go to wbuf_at,
// +32768, +65536 and +98304. Replies are checked oldest first only when more than 64 are
// outstanding.
void send_buffered(RemoteFileState& s) {
  std::size_t done = 0;
  const std::size_t chunk = s.client->write_chunk();
  while (done < s.wbuf.size()) {
    std::size_t n = std::min(chunk, s.wbuf.size() - done);
    Packet p(FXP_WRITE);
    p.str(s.handle).u64(s.wbuf_at + done).str(std::string_view(s.wbuf).substr(done, n));
    s.pending.push_back(s.client->send(p, s.limit.deadline()));
    done += n;
    // Keep the number of unacknowledged writes bounded.
    while (s.pending.size() > 64) {
      Reply r = s.client->wait(s.pending.front(), s.limit.deadline());
      s.pending.pop_front();
      SftpClient::check_status(r, s.path);
    }
  }
  s.wbuf.clear();
}

// Sends what is buffered, then waits for every outstanding write in send order; the first bad
// status throws and leaves the later ids in pending.
void flush_state(RemoteFileState& s) {
  if (!s.wbuf.empty()) send_buffered(s);
  while (!s.pending.empty()) {
    Reply r = s.client->wait(s.pending.front(), s.limit.deadline());
    s.pending.pop_front();
    SftpClient::check_status(r, s.path);
  }
}

void require_open(const RemoteFileState* s) {
  if (!s || s->closed) throw SSHTransferError("I/O operation on a closed remote file");
}

}  // namespace

RemoteFile::RemoteFile(std::unique_ptr<detail::RemoteFileState> state) : s_(std::move(state)) {}
RemoteFile::RemoteFile(RemoteFile&&) noexcept = default;
// The current file is closed first, with errors dropped, so its handle is not lost when the other
// state moves in.
RemoteFile& RemoteFile::operator=(RemoteFile&& o) noexcept {
  if (this != &o) {
    try {
      close();
    } catch (...) {
    }
    s_ = std::move(o.s_);
  }
  return *this;
}

// Errors on close are dropped here; calling close() directly lets them surface.
RemoteFile::~RemoteFile() {
  try {
    close();
  } catch (...) {
  }
}

std::string RemoteFile::read(std::optional<std::size_t> size) {
  require_open(s_.get());
  auto& s = *s_;
  if (!s.readable) throw SSHTransferError("Remote file not open for reading: " + s.path);
  return sftp_mapped(s.host, [&] {
    // Buffered writes go out first so the read sees them.
    flush_state(s);
    std::string out;
    // What the read-ahead buffer holds at the position.
    if (s.pos >= s.rbuf_at && s.pos < s.rbuf_at + s.rbuf.size()) {
      std::size_t from = static_cast<std::size_t>(s.pos - s.rbuf_at);
      std::size_t n = std::min(s.rbuf.size() - from, size.value_or(s.rbuf.size()));
      out.assign(s.rbuf, from, n);
      s.pos += n;
    }
    // With no size, everything from the position to the end of file is read; offsets are shifted
    // by base so they follow the buffered bytes.
    if (!size) {
      std::size_t base = out.size();
      std::uint64_t start = s.pos;
      s.client->read_all(s.handle, s.path, start, std::nullopt,
                         [&](std::uint64_t off, std::string_view data) {
                           std::size_t at = base + static_cast<std::size_t>(off - start);
                           if (out.size() < at + data.size()) out.resize(at + data.size());
                           std::memcpy(out.data() + at, data.data(), data.size());
                         },
                         s.limit);
      s.pos = start + (out.size() - base);
      s.rbuf.clear();
      return out;
    }
    while (out.size() < *size) {
      // Asks for at least bufsize bytes even when fewer are wanted, capped by the server's read
      // chunk; the surplus is kept for later reads.
      std::size_t want = std::max(*size - out.size(), std::max<std::size_t>(s.bufsize, 1));
      want = std::min(want, s.client->read_chunk());
      Packet p(FXP_READ);
      p.str(s.handle).u64(s.pos).u32(static_cast<std::uint32_t>(want));
      Reply r = s.client->call(std::move(p), s.limit);
      if (r.type != FXP_DATA) {
        // check_status returns false at end of file, which ends the loop with what was read; a
        // non-error status makes the loop ask again.
        if (!SftpClient::check_status(r, s.path, true)) break;  // end of file
        continue;
      }
      std::string data = r.str();
      if (data.empty()) break;
      std::size_t take = std::min(data.size(), *size - out.size());
      out.append(data, 0, take);
      // The surplus replaces the read buffer; for example with bufsize 8192, read(10) at 0 takes
      // 10 bytes and keeps 8182 at rbuf_at 10, so a following read(5) needs no request.
      s.rbuf_at = s.pos + take;
      s.rbuf = data.substr(take);
      s.pos += take;
    }
    return out;
  });
}

std::size_t RemoteFile::write(std::string_view data) {
  require_open(s_.get());
  auto& s = *s_;
  if (!s.writable) throw SSHTransferError("Remote file not open for writing: " + s.path);
  sftp_mapped(s.host, [&] {
    // Read-ahead bytes could be stale after this write, so they are dropped.
    s.rbuf.clear();
    // Buffered bytes that don't end at the position, as after a seek, go out first; with 100 bytes
    // buffered from 0 and a seek to 500, those bytes are sent and the new buffer starts at 500.
    if (!s.wbuf.empty() && s.wbuf_at + s.wbuf.size() != s.pos) send_buffered(s);
    if (s.wbuf.empty()) s.wbuf_at = s.pos;
    s.wbuf.append(data);
    s.pos += data.size();
    if (s.wbuf.size() >= std::max<std::size_t>(s.bufsize, 1)) send_buffered(s);
  });
  return data.size();
}

void RemoteFile::flush() {
  require_open(s_.get());
  sftp_mapped(s_->host, [&] { flush_state(*s_); });
}

void RemoteFile::seek(std::int64_t offset, int whence) {
  require_open(s_.get());
  auto& s = *s_;
  sftp_mapped(s.host, [&] {
    std::int64_t base = 0;
    // SEEK_CUR counts from pos, which includes writes still buffered.
    if (whence == SEEK_CUR) base = static_cast<std::int64_t>(s.pos);
    else if (whence == SEEK_END) {
      // Buffered writes are sent before fstat so the size includes them; size 1000 and seek(-10,
      // SEEK_END) give position 990.
      flush_state(s);
      base = static_cast<std::int64_t>(s.client->fstat(s.handle, s.path, s.limit).size.value_or(0));
    } else if (whence != SEEK_SET) {
      throw std::invalid_argument("invalid whence");
    }
    if (base + offset < 0) throw std::invalid_argument("negative file position");
    s.pos = static_cast<std::uint64_t>(base + offset);
  });
}

std::int64_t RemoteFile::tell() const {
  require_open(s_.get());
  return static_cast<std::int64_t>(s_->pos);
}

SFTPAttributes RemoteFile::stat() {
  require_open(s_.get());
  return sftp_mapped(s_->host, [&] {
    // Buffered writes go out first so the size reported includes them.
    flush_state(*s_);
    return s_->client->fstat(s_->handle, s_->path, s_->limit);
  });
}

void RemoteFile::close() {
  if (!s_ || s_->closed) return;
  auto& s = *s_;
  // Marked closed before any remote work, so a second close or the destructor does nothing even if
  // this one throws.
  s.closed = true;
  sftp_mapped(s.host, [&] {
    // Both the flush and the handle close are tried; the first error seen is the one rethrown.
    std::exception_ptr first;
    try {
      flush_state(s);
    } catch (...) {
      first = std::current_exception();
    }
    try {
      s.client->close_handle(s.handle, s.path, s.limit);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
    if (first) std::rethrow_exception(first);
  });
}

bool RemoteFile::closed() const noexcept { return !s_ || s_->closed; }

const std::string& RemoteFile::path() const {
  // A moved-from file has no state and reports the empty path.
  static const std::string none;
  return s_ ? s_->path : none;
}

std::string RemoteFile::repr() const {
  if (!s_) return "<RemoteFile closed>";
  return "<RemoteFile " + q(s_->path) + " mode=" + q(s_->mode) + " " +
         (s_->closed ? "closed" : "open") + ">";
}

// ---- RemoteWalk -----------------------------------------------------------------------------

struct RemoteWalk::State {
  std::shared_ptr<SftpClient> client;
  std::string root;
  CallLimit limit;
  bool started = false;
  // Used as a stack, so the walk goes depth first.
  std::vector<std::string> pending;  // directories still to visit, the next one last
  std::optional<WalkStep> current;

  WalkStep list(const std::string& path) {
    WalkStep step{path, {}, {}};
    // Each entry goes to dirs or files by its is_dir answer, in listing order.
    for (auto& a : sftp_mapped("", [&] { return client->listdir(path, limit); }))
      (a.is_dir() ? step.dirs : step.files).push_back(std::move(a.filename));
    return step;
  }
};

RemoteWalk::RemoteWalk(std::shared_ptr<detail::SftpClient> client, std::string root,
                       std::optional<double> time_limit)
    : s_(std::make_unique<State>()) {
  s_->client = std::move(client);
  s_->root = std::move(root);
  s_->limit = sftp_limit(time_limit);
}
RemoteWalk::RemoteWalk(RemoteWalk&&) noexcept = default;
RemoteWalk& RemoteWalk::operator=(RemoteWalk&&) noexcept = default;
RemoteWalk::~RemoteWalk() = default;

// The first call lists the root; each later call first queues the subdirectories of the step it
// returned before, so a caller may remove names from current->dirs to skip them. Returns nullptr
// when nothing is left, and the returned step is replaced by the next call.
WalkStep* RemoteWalk::next() {
  auto& s = *s_;
  if (!s.started) {
    s.started = true;
    s.current = s.list(s.root);
    return &*s.current;
  }
  if (s.current) {
    // Pushing in reverse makes the first listed directory come off the stack first; dirs [a, b]
    // under root give pending [root/b, root/a], so root/a is visited next.
    for (auto it = s.current->dirs.rbegin(); it != s.current->dirs.rend(); ++it)
      s.pending.push_back(join_remote(s.current->path, *it));
    s.current.reset();
  }
  if (s.pending.empty()) return nullptr;
  // The path is popped before listing, so if the listing throws, that directory is gone from
  // pending and a later call goes on with the rest.
  std::string path = std::move(s.pending.back());
  s.pending.pop_back();
  s.current = s.list(path);
  return &*s.current;
}

}  // namespace corvane
