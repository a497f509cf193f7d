// The SFTP client's operations: single requests, and the pipelined reads
// and writes of whole files.

#include "ssh/sftp_client.hpp"

#include <algorithm>

#include "ssh/failures.hpp"

namespace corvane::detail {

namespace {

// Requests kept in flight by one pipelined transfer.
constexpr std::size_t kInFlight = 64;

// Gives fallback text for an SFTP status code. check_status uses it only when the reply carries no
// readable message. Codes outside 1 to 8 keep their number, so 9 becomes "Unknown status 9".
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

// Reads the code from a status reply. Code 0 returns true, and code 1 returns false only when
// eof_ok is set. Any other code throws SFTPStatusError with the server's message, or status_text's
// text if there is none, with ": " and the path appended when a path is given.
bool SftpClient::check_status(Reply& r, const std::string& path, bool eof_ok) {
  if (r.type != FXP_STATUS) throw ProtocolError("unexpected SFTP reply type " + std::to_string(r.type));
  std::uint32_t code = r.u32();
  if (code == 0) return true;
  if (code == 1 && eof_ok) return false;
  std::string message;
  // The message field is optional, so it is read only when bytes remain. A malformed string is
  // swallowed, so a bad message still yields a status error rather than a protocol error.
  if (r.pos < r.body.size()) {
    try {
      message = r.str();
    } catch (const ProtocolError&) {
    }
  }
  if (message.empty()) message = status_text(code);
  throw SFTPStatusError(static_cast<int>(code), path.empty() ? message : message + ": " + path);
}

// A reply of the wanted type passes through untouched. A failing status becomes its
// SFTPStatusError. A success status, or any other type, ends in ProtocolError because neither
// carries the expected payload.
Reply SftpClient::expect(Reply r, std::uint8_t type, const std::string& path) {
  if (r.type == type) return r;
  check_status(r, path);
  throw ProtocolError("unexpected SFTP reply type " + std::to_string(r.type));
}

// ---- operations --------------------------------------------------------------------

SFTPAttributes SftpClient::stat(const std::string& path, const CallLimit& limit) {
  Packet p(FXP_STAT);
  p.str(path);
  return expect(call(std::move(p), limit), FXP_ATTRS, path).attrs();
}

SFTPAttributes SftpClient::lstat(const std::string& path, const CallLimit& limit) {
  Packet p(FXP_LSTAT);
  p.str(path);
  return expect(call(std::move(p), limit), FXP_ATTRS, path).attrs();
}

SFTPAttributes SftpClient::fstat(const std::string& handle, const std::string& path,
                                 const CallLimit& limit) {
  Packet p(FXP_FSTAT);
  p.str(handle);
  // The request names the file only by handle; path serves the error messages alone.
  return expect(call(std::move(p), limit), FXP_ATTRS, path).attrs();
}

std::vector<SFTPAttributes> SftpClient::listdir(const std::string& path, const CallLimit& limit) {
  Packet op(FXP_OPENDIR);
  op.str(path);
  // The directory handle must be closed on every exit, which the try below guarantees for both the
  // normal and the failing path.
  std::string handle = expect(call(std::move(op), limit), FXP_HANDLE, path).str();
  std::vector<SFTPAttributes> out;
  try {
    for (;;) {
      Packet rd(FXP_READDIR);
      rd.str(handle);
      Reply r = call(std::move(rd), limit);
      if (r.type == FXP_STATUS) {
        // A success status carries no entries, so the loop simply asks again. Only EOF ends it,
        // and other codes throw.
        if (!check_status(r, path, true)) break;
        continue;
      }
      r = expect(std::move(r), FXP_NAME, path);
      std::uint32_t count = r.u32();
      for (std::uint32_t i = 0; i < count; ++i) {
        std::string name = r.str();
        std::string longname = r.str();
        SFTPAttributes a = r.attrs();
        // Skipping "." and ".." leaves only real children. Their name, longname and attributes
        // were already read, so the cursor stays aligned with the next entry.
        if (name == "." || name == "..") continue;
        a.filename = std::move(name);
        a.longname = std::move(longname);
        out.push_back(std::move(a));
      }
    }
  } catch (...) {
    // The close is best effort: its own failure is swallowed so that the original exception is the
    // one rethrown.
    try {
      close_handle(handle, path, limit);
    } catch (...) {
    }
    throw;
  }
  close_handle(handle, path, limit);
  return out;
}

void SftpClient::mkdir(const std::string& path, int mode, const CallLimit& limit) {
  Packet p(FXP_MKDIR);
  SFTPAttributes a;
  // Only the mode is set, so Packet::attrs sends just the permissions flag and mode.
  a.mode = static_cast<std::uint32_t>(mode);
  p.str(path).attrs(a);
  Reply r = call(std::move(p), limit);
  check_status(r, path);
}

// Only a status reply counts as absent. Timeouts, lost channels and stops escape instead of
// reading as false.
bool SftpClient::exists(const std::string& path, const CallLimit& limit) {
  try {
    stat(path, limit);
    return true;
  } catch (const SFTPStatusError&) {
    return false;
  }
}

void SftpClient::makedirs(const std::string& path, const CallLimit& limit) {
  if (path.empty() || path == "/" || path == ".") return;
  bool absolute = path.front() == '/';
  std::string prefix;
  std::size_t i = 0;
  while (i < path.size()) {
    // find gives npos past the last slash, and min clamps it to the end, so the last component
    // runs to the end. For "/x//y", the empty parts are skipped and the prefixes built are "/x"
    // then "/x/y".
    std::size_t j = std::min(path.find('/', i), path.size());
    std::string part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty()) continue;
    prefix = prefix.empty() ? (absolute ? "/" + part : part) : prefix + "/" + part;
    // Each existing level costs one stat. A missing level gets mkdir with mode 0777, and a status
    // error from that mkdir is swallowed.
    if (exists(prefix, limit)) continue;
    try {
      mkdir(prefix, 0777, limit);
    } catch (const SFTPStatusError&) {
    }
  }
}

void SftpClient::rmdir(const std::string& path, const CallLimit& limit) {
  Packet p(FXP_RMDIR);
  p.str(path);
  Reply r = call(std::move(p), limit);
  check_status(r, path);
}

void SftpClient::remove(const std::string& path, const CallLimit& limit) {
  Packet p(FXP_REMOVE);
  p.str(path);
  Reply r = call(std::move(p), limit);
  check_status(r, path);
}

void SftpClient::rename(const std::string& from, const std::string& to,
                        const CallLimit& limit) {
  // The extended request sends its name first, then both paths. Either branch reports errors
  // against `from`.
  if (has_extension("posix-rename@openssh.com")) {
    Packet p(FXP_EXTENDED);
    p.str("posix-rename@openssh.com").str(from).str(to);
    Reply r = call(std::move(p), limit);
    check_status(r, from);
    return;
  }
  Packet p(FXP_RENAME);
  p.str(from).str(to);
  Reply r = call(std::move(p), limit);
  check_status(r, from);
}

void SftpClient::setstat(const std::string& path, const SFTPAttributes& a,
                         const CallLimit& limit) {
  Packet p(FXP_SETSTAT);
  p.str(path).attrs(a);
  Reply r = call(std::move(p), limit);
  check_status(r, path);
}

void SftpClient::symlink(const std::string& target, const std::string& link,
                         const CallLimit& limit) {
  // OpenSSH's server takes the target first, against the draft's order; the
  // other common servers follow OpenSSH.
  Packet p(FXP_SYMLINK);
  p.str(target).str(link);
  Reply r = call(std::move(p), limit);
  // Errors name the link, the path being created.
  check_status(r, link);
}

std::string SftpClient::readlink(const std::string& path, const CallLimit& limit) {
  Packet p(FXP_READLINK);
  p.str(path);
  Reply r = expect(call(std::move(p), limit), FXP_NAME, path);
  // The NAME reply's count must be at least 1. Only the first name is read, and any further
  // entries are left unread.
  if (r.u32() < 1) throw ProtocolError("SFTP readlink gave no name");
  return r.str();
}

std::string SftpClient::realpath(const std::string& path, const CallLimit& limit) {
  Packet p(FXP_REALPATH);
  p.str(path);
  Reply r = expect(call(std::move(p), limit), FXP_NAME, path);
  if (r.u32() < 1) throw ProtocolError("SFTP realpath gave no name");
  return r.str();
}

std::string SftpClient::open_file(const std::string& path, std::uint32_t flags,
                                  const CallLimit& limit, const SFTPAttributes& attrs) {
  Packet p(FXP_OPEN);
  // The flags word goes out as given, followed by attrs. A default SFTPAttributes encodes as a
  // flags word of 0 with no fields.
  p.str(path).u32(flags).attrs(attrs);
  return expect(call(std::move(p), limit), FXP_HANDLE, path).str();
}

SFTPAttributes SftpClient::fstat_and_close(const std::string& handle, const std::string& path,
                                           const CallLimit& limit) {
  std::vector<Packet> both;
  // Both packets go out in one write under one deadline, so fstat and close cost a single round
  // trip.
  both.emplace_back(FXP_FSTAT).str(handle);
  both.emplace_back(FXP_CLOSE).str(handle);
  Deadline d = limit.deadline();
  auto ids = send_batch(both, d);
  Reply attrs = wait(ids[0], d, limit.stop);
  Reply closed = wait(ids[1], d, limit.stop);
  // The close is checked before the fstat reply: a failed close throws even when fstat succeeded.
  check_status(closed, path);
  return expect(std::move(attrs), FXP_ATTRS, path).attrs();
}

void SftpClient::close_handle(const std::string& handle, const std::string& path,
                              const CallLimit& limit) {
  Packet p(FXP_CLOSE);
  p.str(handle);
  Reply r = call(std::move(p), limit);
  check_status(r, path);
}

// ---- pipelined transfers -------------------------------------------------------------

std::uint64_t SftpClient::read_all(const std::string& handle, const std::string& path,
                                   std::uint64_t offset, std::optional<std::uint64_t> size_hint,
                                   const Sink& sink, const CallLimit& limit,
                                   const std::function<void(std::uint64_t)>& progress) {
  // One outstanding read, with its id, start offset, requested length and probe marker.
  struct Req {
    std::uint32_t id;
    std::uint64_t off;
    std::uint32_t len;
    bool probe;  // at or past the expected end
  };
  std::deque<Req> inflight;
  std::uint64_t next = offset, total = 0;
  bool eof = false, probing = false;
  // Each read asks for at most this many bytes.
  const auto chunk = static_cast<std::uint32_t>(read_chunk_);
  std::vector<Packet> batch;
  std::vector<Req> reqs;
  // ask only queues a READ with id 0. flush sends the queue in one write and then moves each
  // request, with its real id, to inflight in send order.
  auto ask = [&](std::uint64_t off, std::uint32_t len, bool probe) {
    Packet p(FXP_READ);
    p.str(handle).u64(off).u32(len);
    batch.push_back(std::move(p));
    reqs.push_back({0, off, len, probe});
  };
  auto flush = [&] {
    if (batch.empty()) return;
    auto ids = send_batch(batch, limit.deadline());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      reqs[i].id = ids[i];
      inflight.push_back(reqs[i]);
    }
    batch.clear();
    reqs.clear();
  };
  try {
    for (;;) {
      // Fills the window up to kInFlight outstanding requests. With size_hint 100000, offset 0 and
      // a 32768-byte chunk, reads go out at 0, 32768 and 65536 for 32768 bytes each, then at 98304
      // for 1696 bytes, then one 32768-byte probe at 100000.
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
      // An empty inflight after the flush means EOF was seen and every reply due has been
      // collected.
      if (inflight.empty()) break;
      if (limit.stop.stop_requested()) throw WaitStopped();
      // Replies are taken in send order; later replies wait in the client until their turn.
      Req rq = inflight.front();
      inflight.pop_front();
      Reply r = wait(rq.id, limit.deadline(), limit.stop);
      // Clearing the flag lets the next fill send a further probe, so a file longer than expected
      // is found probe by probe.
      if (rq.probe) probing = false;
      if (r.type == FXP_DATA) {
        std::string_view data = r.str_view();
        if (data.size() > rq.len) throw ProtocolError("SFTP server sent more than asked for");
        // Empty data marks the end. No new reads are asked for after it, but those already in
        // flight are still drained by the loop.
        if (data.empty()) {
          eof = true;
          continue;
        }
        sink(rq.off, data);
        total += data.size();
        if (data.size() < rq.len) {
          // A short read: ask again for the rest of that range.
          if (rq.probe) probing = true;
          // For example, a 32768-byte read at offset 0 that returns 20000 bytes is followed by
          // 12768 bytes asked for at 20000. The retry keeps the probe flag, and flushing at once
          // puts it behind the requests already in flight.
          ask(rq.off + data.size(), rq.len - static_cast<std::uint32_t>(data.size()), rq.probe);
          flush();
        }
        if (progress) progress(total);
      } else if (!check_status(r, path, true)) {
        eof = true;
      }
    }
  } catch (...) {
    // Collect the replies still due, so that none lingers in a shared client
    // (after a stop they are left: the caller gives the client up).
    for (const auto& rq : inflight) {
      try {
        wait(rq.id, limit.deadline(), limit.stop);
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
                                    const CallLimit& limit,
                                    const std::function<void(std::uint64_t)>& progress) {
  // Each entry pairs a write id with its byte count. Bytes count toward total only once their
  // write is acknowledged.
  std::deque<std::pair<std::uint32_t, std::size_t>> inflight;
  std::uint64_t off = offset, total = 0;
  bool end = false;
  // The buffer is reused for every chunk; Packet::str appends its bytes into the packet, so it can
  // be refilled at once.
  std::vector<char> buf(write_chunk_);
  try {
    for (;;) {
      if (limit.stop.stop_requested()) throw WaitStopped();
      std::vector<Packet> batch;
      std::vector<std::size_t> lens;
      std::size_t batch_bytes = 0;
      // A fill stops at kInFlight outstanding writes, at the end of the source, or once the batch
      // reaches 512 KiB. Since the check comes before each chunk, one batch carries less than 512
      // KiB plus one chunk.
      while (!end && inflight.size() + batch.size() < kInFlight && batch_bytes < 512 * 1024) {
        // off advances by exactly n, so a short read from the source is followed by a call at the
        // next offset. A return of 0 ends the input.
        std::size_t n = source(off, buf.data(), buf.size());
        if (n == 0) {
          end = true;
          break;
        }
        Packet p(FXP_WRITE);
        // The 32 spare bytes cover the 25 bytes of framing: length 4, type 1, id 4, handle length
        // 4, offset 8 and data length 4.
        p.bytes().reserve(32 + handle.size() + n);
        p.str(handle).u64(off).str(std::string_view(buf.data(), n));
        batch.push_back(std::move(p));
        lens.push_back(n);
        off += n;
        batch_bytes += n;
      }
      if (!batch.empty()) {
        auto ids = send_batch(batch, limit.deadline());
        for (std::size_t i = 0; i < ids.size(); ++i) inflight.emplace_back(ids[i], lens[i]);
      }
      if (inflight.empty()) break;
      auto [id, len] = inflight.front();
      inflight.pop_front();
      // Each pass awaits one acknowledgement, then refills the window.
      Reply r = wait(id, limit.deadline(), limit.stop);
      check_status(r, path);
      total += len;
      if (progress) progress(total);
    }
  } catch (...) {
    // This drains the remaining acknowledgements the same way read_all does, stopping at the first
    // failure before rethrowing.
    for (const auto& [id, len] : inflight) {
      try {
        wait(id, limit.deadline(), limit.stop);
      } catch (...) {
        break;
      }
    }
    throw;
  }
  return total;
}

}  // namespace corvane::detail
