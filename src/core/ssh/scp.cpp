// SCP push and pull: the classic rcp-style protocol, spoken over an exec
// channel running "scp -t" (we are the source) or "scp -f" (we are the sink).
// libssh's ssh_scp_* functions need a blocking session, which the shared,
// non-blocking transport cannot lend them, so the protocol lives here.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "corvane/ssh_handler.hpp"
#include "ssh/channel_ops.hpp"
#include "quoting.hpp"
#include "ssh/connection.hpp"
#include "ssh/sftp_client.hpp"
#include "ssh/staged_file.hpp"

namespace corvane {

using namespace detail;
namespace fs = std::filesystem;

namespace {

// Size of the receive buffer and of each slice read or sent while file bytes move.
constexpr std::size_t kChunk = 256 * 1024;
// Seconds allowed for opening the channel, for the exec request and for waiting on the exit status
// in finish.
constexpr double kOpenTimeout = 30.0;

// Reports the current errno with the path as context, so it must follow the failing system call
// before anything else can change errno.
[[noreturn]] void throw_errno(const std::string& path) {
  throw std::system_error(errno, std::generic_category(), path);
}

// One exec channel running a remote scp, with buffered reading of its output. byte and line serve
// the protocol's control records from the buffer in_. receive serves bulk data, first from what is
// left in that buffer and then straight from the channel. Standard error is gathered into err_
// along the way, for error messages.
class ScpSession {
 public:
  // `stop` ends every wait for the remote's output.
  ScpSession(const std::shared_ptr<Transport>& t, const std::string& command,
             std::stop_token stop = {})
      : t_(t), ch_(open_session_channel(t, Deadline::in(kOpenTimeout))), buf_(kChunk),
        stop_(std::move(stop)) {
    // Only the exec request uses the open timeout. Later sends and reads wait without a deadline
    // and end only through the stop token, the channel's end or a lost connection.
    drive_call(*t, [&] { return ssh_channel_request_exec(ch_.get(), command.c_str()); },
               Deadline::in(kOpenTimeout), "exec request");
  }

  void send(std::string_view data, const std::stop_token& stop = {}) {
    write_all(ch_, data.data(), data.size(), Deadline::never(), stop);
  }

  // Up to max bytes of the remote's output; 0 at its end.
  std::size_t receive(char* out, std::size_t max) {
    // Bytes that byte() already pulled into in_ must come out first, or data following a header
    // line would be lost.
    if (pos_ < in_.size()) {
      std::size_t n = std::min(max, in_.size() - pos_);
      std::memcpy(out, in_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    std::optional<int> got;
    auto status = t_->drive<int>(
        [&]() -> std::optional<int> {
          // -2 marks a read error and is kept apart from 0, which means the channel ended.
          // Standard error is drained on each pass so its text is in err_ when a failure is
          // reported.
          int n = ssh_channel_read_nonblocking(ch_.get(), out, static_cast<uint32_t>(max), 0);
          drain_stderr();
          if (n > 0) return n;
          if (n == SSH_ERROR) return -2;
          if (ssh_channel_is_eof(ch_.get()) || ssh_channel_is_closed(ch_.get())) return 0;
          return std::nullopt;
        },
        Deadline::never(), got, stop_);
    // A stop becomes WaitStopped, which cancellable turns into SSHCancelledError; any other status
    // except Done counts as a lost connection.
    if (status == WaitStatus::Dead) throw ConnectionLost("SCP: connection lost");
    if (status == WaitStatus::Stopped) throw WaitStopped();
    if (status != WaitStatus::Done) throw ConnectionLost("SCP: stopped");
    if (*got == -2) throw_failure(*t_, "SCP read");
    return static_cast<std::size_t>(*got);
  }

  // The next byte, or -1 at the end of the output.
  int byte() {
    char c;
    // Refills in whole chunks through receive and hands them out a byte at a time. After a refill
    // the first byte is returned at once, and pos_ is set past it.
    if (pos_ < in_.size()) return static_cast<unsigned char>(in_[pos_++]);
    std::size_t n = receive(buf_.data(), buf_.size());
    if (n == 0) return -1;
    in_.assign(buf_.data(), n);
    pos_ = 1;
    c = in_[0];
    return static_cast<unsigned char>(c);
  }

  std::string line() {
    std::string out;
    for (int c; (c = byte()) != -1 && c != '\n';) out.push_back(static_cast<char>(c));
    return out;
  }

  // The remote's answer to a step: 0, or 1/2 followed by a message line.
  void ack() {
    // The scp acknowledgement. A 0 byte is success, while 1 (warning) and 2 (error) carry a
    // message line, and both end the step here. An end of output or any other byte also fails,
    // with that byte kept at the front of the message.
    int c = byte();
    if (c == 0) return;
    if (c == 1 || c == 2) fail(line());
    if (c == -1) fail("");
    fail(std::string(1, static_cast<char>(c)) + line());
  }

  // When the remote gave no message, its standard error after finishing is used, and then a fixed
  // text. This function always throws SSHTransferError.
  [[noreturn]] void fail(std::string message) {
    message = trim(message);
    if (message.empty()) message = trim(finish_stderr());
    if (message.empty()) message = "the remote scp ended unexpectedly";
    throw SSHTransferError("SCP failed: " + message);
  }

  // Ends our side and waits for the remote's exit status.
  int finish() {
    // Our EOF tells the remote scp that no more input comes, so it can exit. Leftover output is
    // read and dropped. The status counts once the channel is closed, or at EOF once a status
    // other than -1 has arrived. If none comes within kOpenTimeout, -1 is returned.
    send_eof(ch_);
    std::optional<int> status;
    t_->drive<int>(
        [&]() -> std::optional<int> {
          char sink[4096];
          while (ssh_channel_read_nonblocking(ch_.get(), sink, sizeof sink, 0) > 0) {
          }
          drain_stderr();
          if (ssh_channel_is_closed(ch_.get()) ||
              (ssh_channel_is_eof(ch_.get()) && ssh_channel_get_exit_status(ch_.get()) != -1))
            return ssh_channel_get_exit_status(ch_.get());
          return std::nullopt;
        },
        Deadline::in(kOpenTimeout), status);
    return status.value_or(-1);
  }

  // Finishes only to collect the remote's standard error for a message; errors while finishing are
  // swallowed because fail is already reporting one.
  std::string finish_stderr() {
    try {
      finish();
    } catch (...) {
    }
    return err_;
  }

  const std::string& stderr_text() const { return err_; }

 private:
  // Stream 1 of the channel is standard error. Once err_ reaches 64 KiB, further text is still
  // read but dropped.
  void drain_stderr() {
    char e[1024];
    int n;
    while ((n = ssh_channel_read_nonblocking(ch_.get(), e, sizeof e, 1)) > 0)
      if (err_.size() < 64 * 1024) err_.append(e, static_cast<std::size_t>(n));
  }

  std::shared_ptr<Transport> t_;
  Channel ch_;
  std::vector<char> buf_;
  std::string in_;
  std::size_t pos_ = 0;
  std::string err_;
  std::stop_token stop_;
};

// The sending side: walks local files and directories and sends them as scp records.
struct ScpSource {
  ScpSession& s;
  const ProgressCallback& callback;
  std::stop_token stop;  // looked at while a file's bytes go out

  // Sends "C<mode> <size> <name>", waits for the ack and streams exactly st_size bytes. It ends
  // with a single 0 byte and another ack. For example, a 10-byte file a.txt with mode 0644 sends
  // "C0644 10 a.txt\n" first.
  void file(const std::string& path, const std::string& name, const struct stat& st) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno(path);
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    char head[64];
    std::snprintf(head, sizeof head, "C%04o %lld ", static_cast<unsigned>(st.st_mode & 07777),
                  static_cast<long long>(st.st_size));
    s.send(std::string(head) + name + "\n");
    s.ack();
    std::vector<char> buf(kChunk);
    auto total = static_cast<std::int64_t>(st.st_size);
    std::int64_t sent = 0;
    // A file that grows during the copy is cut at its stat size. One that shrinks is an error,
    // because the header already promised the size.
    while (sent < total) {
      // Checked once per chunk, so a stop takes effect within one 256 KiB slice; send also gets
      // the token.
      if (stop.stop_requested()) throw WaitStopped();
      auto want = static_cast<std::size_t>(std::min<std::int64_t>(total - sent, kChunk));
      ssize_t n = ::read(fd, buf.data(), want);
      if (n < 0) throw_errno(path);
      if (n == 0) throw SSHTransferError("SCP failed: " + path + " shrank while it was sent");
      s.send(std::string_view(buf.data(), static_cast<std::size_t>(n)), stop);
      sent += n;
      if (callback) callback(sent, total);
    }
    // An empty file still reports progress once, as (0, 0).
    if (total == 0 && callback) callback(0, 0);
    s.send(std::string_view("\0", 1));
    s.ack();
  }

  // A D record with size 0, then every entry, then E to close the directory, with an ack after
  // each record.
  void dir(const std::string& path, const std::string& name, const struct stat& st,
           std::set<std::pair<dev_t, ino_t>>& ancestors) {
    char head[32];
    std::snprintf(head, sizeof head, "D%04o 0 ", static_cast<unsigned>(st.st_mode & 07777));
    s.send(std::string(head) + name + "\n");
    s.ack();
    // Entries go out in directory_iterator order, which the standard leaves unspecified.
    for (const auto& entry : fs::directory_iterator(path)) any(entry.path().string(), ancestors);
    s.send("E\n");
    s.ack();
  }

  // stat follows symbolic links, so a link is sent as what it points to. ancestors holds the
  // (device, inode) pair of each directory on the current path, so a link back to one of them is
  // skipped rather than recursed into forever. Entries that are neither directories nor regular
  // files are skipped silently.
  void any(const std::string& path, std::set<std::pair<dev_t, ino_t>>& ancestors) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw_errno(path);
    std::string name = fs::path(path).filename().string();
    // A line break would end the header record early and throw the stream out of step.
    if (name.find('\n') != std::string::npos)
      throw SSHTransferError("SCP failed: a file name with a line break cannot be sent: " + path);
    if (S_ISDIR(st.st_mode)) {
      if (!ancestors.insert({st.st_dev, st.st_ino}).second) return;  // a link looping back
      dir(path, name, st, ancestors);
      ancestors.erase({st.st_dev, st.st_ino});
    } else if (S_ISREG(st.st_mode)) {
      file(path, name, st);
    }
  }
};

// The receiving side: answers records with 0 bytes, writes files under the target and keeps a
// stack of the directories entered.
struct ScpSink {
  ScpSession& s;
  const ProgressCallback& callback;
  std::string first_error;

  // The remote sends C, D, E and T records; see the source above.
  void run(const fs::path& target) {
    std::vector<fs::path> dirs;
    // This first 0 byte tells the remote "scp -f" to start sending.
    s.send(std::string_view("\0", 1));
    for (;;) {
      int c = s.byte();
      if (c == -1) break;
      std::string rec = s.line();
      // 1 is a warning, so the loop goes on, while 2 is fatal. The first message is remembered so
      // scp_pull can still fail with it after the run.
      if (c == 1 || c == 2) {
        if (first_error.empty()) first_error = rec;
        if (c == 2) s.fail(rec);
        continue;
      }
      // Time records are acknowledged and ignored, so files get the time they are written.
      if (c == 'T') {
        s.send(std::string_view("\0", 1));
        continue;
      }
      if (c == 'E') {
        if (dirs.empty()) s.fail("unexpected end of directory");
        dirs.pop_back();
        s.send(std::string_view("\0", 1));
        continue;
      }
      if (c != 'C' && c != 'D') s.fail("protocol error: " + std::string(1, static_cast<char>(c)) + rec);
      unsigned mode = 0;
      long long size = 0;
      int used = 0;
      // The text after the letter is "<mode> <size> <name>", and %n records where the name starts.
      // For example, "0644 10 a.txt" gives mode 0644, size 10 and used 8, which leaves the name
      // "a.txt".
      if (std::sscanf(rec.c_str(), "%o %lld %n", &mode, &size, &used) < 2 || used <= 0 || size < 0)
        s.fail("protocol error: " + rec);
      std::string name = rec.substr(static_cast<std::size_t>(used));
      // A name from the server is never allowed to leave the destination.
      if (!safe_local_name(name)) s.fail("unsafe file name from the server: " + quoted(std::string_view(name)));
      // Inside a received directory the name goes under that directory. At top level it goes into
      // target when target is an existing directory; otherwise target itself is the path, so a
      // single remote file can be saved under a new name.
      fs::path place = !dirs.empty() ? dirs.back() / name
                                     : (fs::is_directory(target) ? target / name : target);
      if (c == 'D') {
        std::error_code ec;
        // An existing directory is reused. If creation fails without an error code,
        // not_a_directory is reported instead.
        if (!fs::is_directory(place) && !fs::create_directory(place, ec))
          throw std::system_error(ec ? ec : std::make_error_code(std::errc::not_a_directory),
                                  place.string());
        dirs.push_back(place);
        s.send(std::string_view("\0", 1));
      } else {
        // Only the permission bits are kept: the mask drops setuid, setgid and sticky bits sent by
        // the server.
        file(place.string(), mode & 0777, size);
      }
    }
    if (!dirs.empty()) s.fail("the remote scp ended inside a directory");
  }

  // Written under a temporary name, renamed over `path` once complete.
  void file(const std::string& path, unsigned mode, long long size) {
    // A mode of 0 from the server becomes 0644.
    StagedLocalFile out(path, mode ? mode : 0644);
    // This 0 acknowledges the C record and lets the remote start sending the bytes.
    s.send(std::string_view("\0", 1));
    std::vector<char> buf(kChunk);
    long long got = 0;
    while (got < size) {
      std::size_t n = s.receive(buf.data(), static_cast<std::size_t>(
                                                std::min<long long>(size - got, kChunk)));
      // A channel that ends before size bytes have arrived is a failure.
      if (n == 0) s.fail("");
      for (std::size_t done = 0; done < n;) {
        ssize_t w = ::write(out.fd(), buf.data() + done, n - done);
        if (w < 0) throw_errno(path);
        done += static_cast<std::size_t>(w);
      }
      got += static_cast<long long>(n);
      if (callback) callback(got, size);
    }
    if (size == 0 && callback) callback(0, 0);
    // The remote sends its own status byte after the data. Only when it is 0 is the temporary
    // renamed into place, and then our 0 confirms receipt.
    s.ack();
    out.commit();
    s.send(std::string_view("\0", 1));
  }
};

// Runs a transfer's steps, turning a stop into SSHCancelledError.
template <class F>
void cancellable(const std::string& from, const std::string& to, F&& steps) {
  try {
    steps();
  } catch (const WaitStopped&) {
    throw SSHCancelledError("Transfer cancelled: " + from + " -> " + to);
  }
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Gives 0 for a directory, a missing path or anything else that is not a regular file.
std::int64_t regular_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size)
                                                               : 0;
}

}  // namespace

bool SSHHandler::scp_available() {
  // The protocol is built into the library; only the server needs an scp program.
  return true;
}

OperationResult<TransferResult> SSHHandler::scp_push(const std::string& local_path,
                                                     const std::string& remote_path,
                                                     SCPOptions o) {
  return _guard("scp_push", o.safe, [&] {
    auto started = std::chrono::steady_clock::now();
    std::string local = expand_user(local_path);
    auto t = _live_transport();
    cancellable(local_path, remote_path, [&] {
      struct stat st {};
      if (::stat(local.c_str(), &st) != 0) throw_errno(local);
      if (S_ISDIR(st.st_mode) && !o.recursive)
        throw SSHTransferError("SCP failed: " + local + " is a directory; pass recursive=True.");
      // A stop requested before anything is sent ends the transfer before any channel is opened.
      if (o.stop.stop_requested()) throw WaitStopped();
      // A single file that replaces another goes to a temporary beside it,
      // renamed over it through SFTP once complete; a new one is removed
      // again through SFTP when the copy fails. Without SFTP on the server it
      // is written in place, as scp itself does.
      std::shared_ptr<SftpClient> c;
      std::optional<RemoteStaging> stage;
      CallLimit limit = sftp_limit(config_->command_timeout);
      // Staging is planned only for a single regular file; recursive copies are written in place.
      // Any failure while planning, such as a server without SFTP, simply drops staging.
      if (!o.recursive && S_ISREG(st.st_mode)) {
        try {
          c = _sftp();
          std::string target = remote_path;
          try {
            // When remote_path is an existing directory, the file lands inside it under its local
            // name. A stat error, such as a missing path, keeps remote_path as the target.
            if (c->stat(remote_path, limit).is_dir())
              target = join_remote(remote_path, fs::path(local).filename().string());
          } catch (const SFTPStatusError&) {
          }
          stage = plan_remote_staging(*c, target, limit);
          // With no temporary and the target present there is nothing to stage, so the copy goes
          // straight to remote_path.
          if (stage->temp.empty() && !stage->absent) stage.reset();
        } catch (const std::exception&) {
          stage.reset();
        }
      }
      // A new target is written at its final name and removed on failure. An existing target is
      // first written to the temporary.
      std::string dest = !stage ? remote_path : stage->absent ? stage->target : stage->temp;
      try {
        sftp_mapped(config_->host, [&] {
          // -t puts the remote in sink mode. -- keeps a destination starting with '-' from being
          // read as an option, and posix_quote keeps the remote shell from splitting it. The first
          // ack is the remote's readiness byte.
          ScpSession s(t, std::string("scp ") + (o.recursive ? "-r " : "") + "-t -- " +
                              posix_quote(dest));
          s.ack();
          ScpSource src{s, o.callback, o.stop};
          std::set<std::pair<dev_t, ino_t>> ancestors;
          src.any(local, ancestors);
          // A nonzero exit status fails the transfer even when every record was acknowledged, and
          // stderr text is preferred over the bare status.
          int status = s.finish();
          if (status != 0)
            s.fail(s.stderr_text().empty() ? "exit status " + std::to_string(status)
                                           : s.stderr_text());
          // The rename over the target happens only after the remote scp has exited with 0.
          if (stage) commit_remote_staging(*c, *stage, limit);
        });
      } catch (...) {
        // Without staging the error passes on unchanged. With staging, the partial temporary or
        // new file is removed first, on a best-effort basis.
        if (!stage) throw;
        try {
          c->remove(dest, {limit.seconds, {}});
        } catch (...) {
        }
        if (stage->absent) throw;
        // The remote scp's messages name the temporary; the caller knows the target.
        try {
          throw;
        } catch (const SFTPStatusError&) {
          throw;
        } catch (const SSHTransferError& e) {
          std::string message = e.what();
          // Each mention of the temporary path in the message becomes the target. The search
          // resumes after the inserted text, so a target that contains the temporary's name is not
          // replaced again.
          for (auto at = message.find(stage->temp); at != std::string::npos;
               at = message.find(stage->temp, at + stage->target.size()))
            message.replace(at, stage->temp.size(), stage->target);
          throw SSHTransferError(message, e.cause());
        }
      }
    });
    // size_bytes is the local file's size, which is 0 for a directory, and files is 1 whatever a
    // recursive copy sent.
    return TransferResult{.source = local_path,
                          .dest = remote_path,
                          .direction = "push",
                          .protocol = "scp",
                          .size_bytes = regular_size(local),
                          .duration = seconds_since(started),
                          .files = 1};
  });
}

OperationResult<TransferResult> SSHHandler::scp_pull(const std::string& remote_path,
                                                     const std::string& local_path,
                                                     SCPOptions o) {
  return _guard("scp_pull", o.safe, [&] {
    auto started = std::chrono::steady_clock::now();
    std::string local = expand_user(local_path);
    auto t = _live_transport();
    cancellable(remote_path, local_path, [&] {
      if (o.stop.stop_requested()) throw WaitStopped();
      sftp_mapped(config_->host, [&] {
        // -f puts the remote in source mode. o.stop goes to the session, so the unbounded waits on
        // the remote's output also end on a stop.
        ScpSession s(t, std::string("scp ") + (o.recursive ? "-r " : "") + "-f -- " +
                            posix_quote(remote_path),
                     o.stop);
        ScpSink sink{s, o.callback, {}};
        sink.run(local);
        // Warnings did not stop the run, but any one fails the pull once the remote has exited;
        // after that, a nonzero status fails it too.
        int status = s.finish();
        if (!sink.first_error.empty()) s.fail(sink.first_error);
        if (status != 0)
          s.fail(s.stderr_text().empty() ? "exit status " + std::to_string(status)
                                         : s.stderr_text());
      });
    });
    // size_bytes reads local_path itself. So a pull into an existing directory reports 0, not the
    // size of the file written inside it.
    return TransferResult{.source = remote_path,
                          .dest = local_path,
                          .direction = "pull",
                          .protocol = "scp",
                          .size_bytes = regular_size(local),
                          .duration = seconds_since(started),
                          .files = 1};
  });
}

}  // namespace corvane
