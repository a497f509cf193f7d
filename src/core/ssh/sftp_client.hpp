#pragma once
// A small SFTP version 3 client over a session channel of the shared
// transport. libssh's own sftp_* functions expect a blocking session and hold
// it for a whole request; here every request is a packet written through the
// transport, replies are matched by request id, and any number of requests may
// be in flight at once, from one thread (pipelined transfers) or from many
// (the handler's shared client).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvane/errors.hpp"
#include "corvane/sftp.hpp"
#include "ssh/failures.hpp"
#include "ssh/sftp_codec.hpp"
#include "ssh/transport.hpp"

namespace corvane::detail {

// How long each request of a call may wait for its reply, and what ends the
// call early. A request that runs out of time breaks the client (its channel
// may hold a stuck server); a stop leaves it usable.
struct CallLimit {
  std::optional<double> seconds;  // per request; empty: no limit
  std::stop_token stop;
  Deadline deadline() const { return Deadline::in(seconds); }
};

// The limit when the config names none.
constexpr double kDefaultSftpTimeout = 60.0;
inline CallLimit sftp_limit(std::optional<double> command_timeout, std::stop_token stop = {}) {
  return {command_timeout.value_or(kDefaultSftpTimeout), std::move(stop)};
}

class SftpClient {
 public:
  // Opens a session channel, starts the "sftp" subsystem and negotiates
  // version 3. Throws ConnectionLost, ProtocolError or WaitTimeout.
  static std::shared_ptr<SftpClient> open(const std::shared_ptr<Transport>& t, Deadline deadline);
  ~SftpClient();
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  // Closes the channel; requests in flight and later ones fail. Idempotent.
  void close();
  // False once the channel failed, timed out or was closed.
  bool usable() const;
  const std::shared_ptr<Transport>& transport_ptr() const;
  bool has_extension(const std::string& name) const { return extensions_.count(name) != 0; }

  // ---- the request layer -------------------------------------------------
  // Sends one request and returns its id. A send that cannot finish by the
  // deadline breaks the client (a packet may be cut short).
  std::uint32_t send(Packet& p, Deadline deadline);
  // Sends several requests in one write; returns their ids in order.
  std::vector<std::uint32_t> send_batch(std::vector<Packet>& ps, Deadline deadline);
  // Waits for the reply to request `id`. Past the deadline the client is
  // broken (WaitTimeout here and for every other waiter); a stop throws
  // WaitStopped and leaves the client as it was.
  Reply wait(std::uint32_t id, Deadline deadline, const std::stop_token& stop = {});
  Reply call(Packet p, const CallLimit& limit) {
    Deadline d = limit.deadline();
    std::uint32_t id = send(p, d);
    return wait(id, d, limit.stop);
  }

  // ---- operations (paths exactly as given) -------------------------------
  // Each throws SFTPStatusError for a status reply other than success, and
  // ConnectionLost or ProtocolError when the channel fails, WaitTimeout when
  // a reply is late and WaitStopped when the limit's stop token is set.
  SFTPAttributes stat(const std::string& path, const CallLimit& limit);
  SFTPAttributes lstat(const std::string& path, const CallLimit& limit);
  SFTPAttributes fstat(const std::string& handle, const std::string& path, const CallLimit& limit);
  std::vector<SFTPAttributes> listdir(const std::string& path, const CallLimit& limit);
  void mkdir(const std::string& path, int mode, const CallLimit& limit);
  // Creates every missing level of `path` ("", "/" and "." need nothing). A
  // level that cannot be created is passed over: a later step fails with its
  // own error.
  void makedirs(const std::string& path, const CallLimit& limit);
  // Whether stat succeeds; other failures than a status reply propagate.
  bool exists(const std::string& path, const CallLimit& limit);
  void rmdir(const std::string& path, const CallLimit& limit);
  void remove(const std::string& path, const CallLimit& limit);
  // POSIX rename (replacing `to`) when the server offers it, else plain rename.
  void rename(const std::string& from, const std::string& to, const CallLimit& limit);
  void setstat(const std::string& path, const SFTPAttributes& a, const CallLimit& limit);
  void symlink(const std::string& target, const std::string& link, const CallLimit& limit);
  std::string readlink(const std::string& path, const CallLimit& limit);
  // The server's absolute, canonical form of `path`.
  std::string realpath(const std::string& path, const CallLimit& limit);
  std::string open_file(const std::string& path, std::uint32_t flags, const CallLimit& limit,
                        const SFTPAttributes& attrs = {});
  void close_handle(const std::string& handle, const std::string& path, const CallLimit& limit);
  // The handle's attributes, then the handle closed: both requests in one round trip.
  SFTPAttributes fstat_and_close(const std::string& handle, const std::string& path,
                                 const CallLimit& limit);
  // Opens the file, runs f(handle) and closes the handle, also when f throws
  // (the close's own failure then gives way to f's).
  template <class F>
  void with_file(const std::string& path, std::uint32_t flags, const CallLimit& limit, F&& f) {
    with_file_stat(path, flags, limit, std::forward<F>(f), false);
  }
  // The same, giving back the file's attributes as the server sees them just
  // before the close (fstat and close in one round trip).
  template <class F>
  SFTPAttributes with_file_stat(const std::string& path, std::uint32_t flags,
                                const CallLimit& limit, F&& f, bool want_stat = true) {
    std::string handle = open_file(path, flags, limit);
    try {
      f(handle);
    } catch (...) {
      // After a stop the close is sent but not waited for.
      try {
        close_handle(handle, path, limit);
      } catch (...) {
      }
      throw;
    }
    if (want_stat) return fstat_and_close(handle, path, limit);
    close_handle(handle, path, limit);
    return {};
  }

  // ---- pipelined transfers -------------------------------------------------
  // Reads the file behind `handle` from `offset` to its end, keeping many
  // reads in flight; `sink(offset, data)` gets each piece (not always in
  // order: a short read's remainder comes later). `size_hint` is where the
  // end is expected. Returns the bytes read. The limit applies to each reply.
  using Sink = std::function<void(std::uint64_t, std::string_view)>;
  std::uint64_t read_all(const std::string& handle, const std::string& path, std::uint64_t offset,
                         std::optional<std::uint64_t> size_hint, const Sink& sink,
                         const CallLimit& limit,
                         const std::function<void(std::uint64_t)>& progress = {});
  // Writes what `source(offset, buf, max)` yields (0 = end) from `offset` on,
  // keeping many writes in flight. Returns the bytes written.
  using Source = std::function<std::size_t(std::uint64_t, char*, std::size_t)>;
  std::uint64_t write_all(const std::string& handle, const std::string& path, std::uint64_t offset,
                          const Source& source, const CallLimit& limit,
                          const std::function<void(std::uint64_t)>& progress = {});

  std::size_t read_chunk() const { return read_chunk_; }
  std::size_t write_chunk() const { return write_chunk_; }

  // Throws SFTPStatusError for a status reply other than OK (and EOF when
  // `eof_ok`); returns false for EOF.
  static bool check_status(Reply& r, const std::string& path, bool eof_ok = false);

 private:
  explicit SftpClient(std::shared_ptr<Transport> t);
  void read_some(std::vector<Reply>& out, Deadline deadline, const std::stop_token& stop);
  void send_bytes(const std::string& bytes, Deadline deadline);
  // Marks the client broken with `why`, wakes every waiter (the reader within
  // one transport step) and closes the channel.
  void abandon(std::exception_ptr why);
  Reply expect(Reply r, std::uint8_t type, const std::string& path);

  std::shared_ptr<Transport> t_;
  Channel ch_;  // set once by open(); freed with the client
  std::map<std::string, std::string> extensions_;
  std::size_t read_chunk_ = 32 * 1024;
  std::size_t write_chunk_ = 32 * 1024;

  std::mutex write_mu_;  // one packet writer at a time, so packets never interleave

  std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  std::uint32_t next_id_ = 1;
  std::unordered_map<std::uint32_t, Reply> replies_;
  bool reading_ = false;  // one thread at a time pulls replies off the channel
  std::exception_ptr failure_;
  bool closed_ = false;
  std::stop_source abandoned_;  // ends the reader's wait once the client is broken

  // Touched only by the thread holding the reading role.
  std::string inbuf_;
  std::size_t inpos_ = 0;
  std::vector<char> rbuf_;
};

// What a RemoteFile holds.
struct RemoteFileState {
  std::shared_ptr<SftpClient> client;
  std::string host;
  std::string handle;
  std::string path;
  std::string mode;
  bool readable = false;
  bool writable = false;
  bool closed = false;
  std::size_t bufsize = 32 * 1024;
  CallLimit limit;
  std::uint64_t pos = 0;
  std::string rbuf;             // read-ahead, starting at rbuf_at
  std::uint64_t rbuf_at = 0;
  std::string wbuf;             // unsent writes, starting at wbuf_at
  std::uint64_t wbuf_at = 0;
  std::deque<std::uint32_t> pending;  // writes sent, not yet acknowledged
};

// Runs f, turning the client's internal failures into errors of the SSHError
// tree; SFTPStatusError and the SSHError kinds pass unchanged.
template <class F>
auto sftp_mapped(const std::string& host, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const ConnectionLost& e) {
    throw SSHConnectionError((host.empty() ? std::string("Connection") : "Connection to " + host) +
                                 " lost: " + e.what(),
                             std::current_exception());
  } catch (const ProtocolError& e) {
    throw SSHTransferError(std::string("SFTP failure: ") + e.what(), std::current_exception());
  } catch (const WaitTimeout& e) {
    throw SSHTimeoutError(e.what(), std::current_exception());
  }
}

}  // namespace corvane::detail
