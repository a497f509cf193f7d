/*
 * Opens channels on a shared Transport and writes to them, turning libssh's non-blocking return
 * codes into the exceptions declared in the header. To open, the raw channel is created under the
 * transport's lock and wrapped in a Channel at once; drive_call then repeats the open until it
 * stops returning SSH_AGAIN. write_all loops over drive steps until every byte is accepted, then
 * flushes libssh's outgoing queue. write_some does a single locked step and never waits.
 */
#include "ssh/channel_ops.hpp"

#include <algorithm>

namespace corvane::detail {

// Reads libssh's message under the transport lock. A dead or no-longer-alive transport turns the
// failure into ConnectionLost; anything else becomes ProtocolError.
void throw_failure(Transport& t, const std::string& what) {
  std::string message = t.locked([&] { return session_error(t.session()); });
  if (t.dead() || !t.alive()) throw ConnectionLost(what + ": " + message);
  throw ProtocolError(what + ": " + message);
}

Channel open_session_channel(const std::shared_ptr<Transport>& t, Deadline deadline) {
  // ssh_channel_new is called only while the transport is open. A closed one yields null, which is
  // reported as ConnectionLost rather than as a protocol failure.
  ssh_channel raw = t->locked([&]() -> ssh_channel {
    return t->closed() ? nullptr : ssh_channel_new(t->session());
  });
  if (!raw) throw ConnectionLost("Could not open channel: connection closed");
  // Wrapped before the open so that a throw from drive_call leaves the Channel to release the raw
  // handle. mark_opened is reached only after the open succeeds.
  Channel ch(t, raw, false);
  drive_call(*t, [&] { return ssh_channel_open_session(raw); }, deadline, "Could not open channel");
  ch.mark_opened();
  return ch;
}

Channel open_direct_tcpip(const std::shared_ptr<Transport>& t, const std::string& host, int port,
                          const std::string& originator, int originator_port, Deadline deadline) {
  ssh_channel raw = t->locked([&]() -> ssh_channel {
    return t->closed() ? nullptr : ssh_channel_new(t->session());
  });
  if (!raw) throw ConnectionLost("Could not open direct-tcpip channel: connection closed");
  Channel ch(t, raw, false);
  drive_call(
      *t,
      [&] {
        return ssh_channel_open_forward(raw, host.c_str(), port, originator.c_str(),
                                        originator_port);
      },
      deadline, "Could not open direct-tcpip channel to " + host + ":" + std::to_string(port));
  ch.mark_opened();
  return ch;
}

void write_all(Channel& ch, const char* data, std::size_t size, Deadline deadline,
               const std::stop_token& stop) {
  Transport& t = ch.transport();
  std::size_t done = 0;
  while (done < size) {
    std::optional<int> wrote;
    auto status = t.drive<int>(
        [&]() -> std::optional<int> {
          // Bounded chunks keep each locked step short.
          std::size_t chunk = std::min<std::size_t>(size - done, 256 * 1024);
          int n = ssh_channel_write(ch.get(), data + done, static_cast<uint32_t>(chunk));
          // Zero bytes taken (a full window) is treated like SSH_AGAIN, so drive waits and retries
          // instead of spinning with no progress.
          if (n == SSH_AGAIN || n == 0) return std::nullopt;
          return n;
        },
        deadline, wrote, stop);
    if (status == WaitStatus::TimedOut) throw WaitTimeout("write: timed out");
    if (status == WaitStatus::Stopped) throw WaitStopped();
    if (status == WaitStatus::Dead) throw ConnectionLost("write: connection lost");
    if (*wrote < 0) throw_failure(t, "write");
    done += static_cast<std::size_t>(*wrote);
  }
  // Bytes libssh could not hand to the kernel yet would otherwise wait for the
  // next call on this session.
  drive_call(
      t,
      [&] {
        // A clear SSH_WRITE_PENDING means nothing is queued, so the step finishes at once. A flush
        // result other than OK or ERROR retries as SSH_AGAIN.
        if (!(ssh_get_poll_flags(t.session()) & SSH_WRITE_PENDING)) return SSH_OK;
        int rc = ssh_blocking_flush(t.session(), 0);
        return rc == SSH_OK ? SSH_OK : (rc == SSH_ERROR ? SSH_ERROR : SSH_AGAIN);
      },
      deadline, "write", stop);
}

std::size_t write_some(Channel& ch, const char* data, std::size_t size) {
  Transport& t = ch.transport();
  int n = t.locked([&]() -> int {
    if (t.closed() || t.dead()) return SSH_ERROR;
    std::size_t chunk = std::min<std::size_t>(size, 256 * 1024);
    int wrote = ssh_channel_write(ch.get(), data, static_cast<uint32_t>(chunk));
    // A full window is reported as zero bytes taken rather than as an error; the flush below runs
    // only when the write did not fail.
    if (wrote == SSH_AGAIN) wrote = 0;
    // Hand whatever libssh queued to the kernel now; a full socket keeps the
    // rest queued for the next step on this session.
    if (wrote >= 0 && (ssh_get_poll_flags(t.session()) & SSH_WRITE_PENDING))
      ssh_blocking_flush(t.session(), 0);
    return wrote;
  });
  if (n < 0) {
    if (t.closed() || t.dead()) throw ConnectionLost("write: connection lost");
    throw_failure(t, "write");
  }
  return static_cast<std::size_t>(n);
}

void send_eof(Channel& ch) {
  Transport& t = ch.transport();
  t.locked([&] {
    // EOF goes out only on an open channel of an open transport; otherwise nothing is sent and no
    // error is raised.
    if (!t.closed() && ssh_channel_is_open(ch.get())) ssh_channel_send_eof(ch.get());
    return 0;
  });
}

}  // namespace corvane::detail
