// Interactive shells on a PTY.

#include <libssh/libssh.h>

#include <chrono>
#include <vector>

#include "corvane/ssh_handler.hpp"
#include "encoding.hpp"
#include "ssh/channel_ops.hpp"
#include "ssh/connection.hpp"
#include "ssh/failures.hpp"

namespace corvane {

using namespace detail;

OperationResult<ShellSession> SSHHandler::open_shell(ShellOptions o) {
  return _guard("open_shell", o.safe, [&] {
    auto t = _live_transport();
    Deadline setup = Deadline::in(30.0);
    // Ownership of the channel passes to the returned `ShellSession`. If a later request throws,
    // the `unique_ptr` releases it.
    auto ch = std::make_unique<Channel>(open_session_channel(t, setup));
    drive_call(*t, [&] {
      // The PTY request and the shell request share the one 30-second `setup` deadline with
      // opening the channel.
      return ssh_channel_request_pty_size(ch->get(), o.term.c_str(), o.width, o.height);
    }, setup, "PTY request");
    drive_call(*t, [&] { return ssh_channel_request_shell(ch->get()); }, setup, "shell request");
    return ShellSession(std::move(ch), "utf-8");
  });
}

ShellSession::ShellSession(std::unique_ptr<Channel> channel, std::string encoding)
    : channel_(std::move(channel)), encoding_(std::move(encoding)) {}
ShellSession::ShellSession(ShellSession&&) noexcept = default;
ShellSession& ShellSession::operator=(ShellSession&&) noexcept = default;
ShellSession::~ShellSession() {
  // A moved-from session has a null `channel_` and does nothing here.
  if (channel_) channel_->reset();
}

Channel& ShellSession::channel() { return *channel_; }

// Returns `nullopt` once the channel is closed, ended or failed, and an empty string when nothing
// arrived within `timeout`. The two cases differ so callers can keep polling. Each poll reads
// standard output first, then standard error, so both come back interleaved in one byte stream.
std::optional<std::string> ShellSession::recv(std::size_t max_bytes, double timeout) {
  if (!channel_ || !*channel_) return std::nullopt;
  Transport& t = channel_->transport();
  ssh_channel c = channel_->get();
  std::vector<char> buf(max_bytes);
  std::optional<int> got;
  auto status = t.drive<int>(
      [&]() -> std::optional<int> {
        for (int is_stderr : {0, 1}) {
          int n = ssh_channel_read_nonblocking(c, buf.data(), static_cast<uint32_t>(buf.size()), is_stderr);
          if (n > 0) return n;
          if (n == SSH_ERROR) return -1;
        }
        if (ssh_channel_is_eof(c) || ssh_channel_is_closed(c)) return -1;
        return std::nullopt;
      },
      Deadline::in(timeout), got);
  if (status == WaitStatus::TimedOut) return std::string();
  if (status != WaitStatus::Done || *got < 0) return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(*got));
}

void ShellSession::send_bytes(std::string_view bytes, double timeout) {
  if (!channel_ || !*channel_) throw SSHConnectionError("Shell session is closed");
  try {
    write_all(*channel_, bytes.data(), bytes.size(), Deadline::in(timeout));
  } catch (const WaitTimeout& e) {
    // A timeout becomes `SSHTimeoutError`, any other error `SSHConnectionError`, each keeping the
    // original exception as its cause.
    throw SSHTimeoutError("Shell send timed out", std::current_exception());
  } catch (const std::exception& e) {
    throw SSHConnectionError(std::string("Shell send failed: ") + e.what(), std::current_exception());
  }
}

// Returns the count `write_some` accepted, which may be less than `bytes.size()`. A closed session
// throws even for empty input, because the check comes first.
std::size_t ShellSession::send_bytes_nowait(std::string_view bytes) {
  if (!channel_ || !*channel_) throw SSHConnectionError("Shell session is closed");
  if (bytes.empty()) return 0;
  try {
    return write_some(*channel_, bytes.data(), bytes.size());
  } catch (const std::exception& e) {
    throw SSHConnectionError(std::string("Shell send failed: ") + e.what(), std::current_exception());
  }
}

void ShellSession::send(std::string_view data) {
  std::string text(data);
  // "ls" becomes "ls\n", "ls\n" is sent as is, and an empty string becomes "\n".
  if (text.empty() || text.back() != '\n') text += '\n';
  send_bytes(text);
}

namespace {

// How many bytes at the end of `bytes` begin a UTF-8 character whose
// remaining bytes have not arrived yet (0 when the end is complete).
std::size_t cut_utf8_tail(std::string_view bytes) {
  std::size_t n = bytes.size();
  // At most three bytes are examined, since an unfinished four-byte character leaves at most
  // three. For example a tail of E2 82 skips the continuation byte 82, finds lead E2 needing 3 >
  // 2, and returns 2. A complete E2 82 AC finds E2 at back 3 and returns 0.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

}  // namespace

std::string ShellSession::decode_chunk(std::string_view bytes, bool last) {
  // Other encodings are decoded chunk by chunk, with no carry between chunks.
  if (encoding_ != "utf-8" && encoding_ != "utf8" && encoding_ != "UTF-8") return decode(bytes, encoding_);
  std::string joined = carry_;
  joined.append(bytes);
  carry_.clear();
  // The incomplete tail waits in `carry_` for the next chunk; `last` flushes it into `decode`
  // instead.
  if (!last) {
    std::size_t keep = cut_utf8_tail(joined);
    carry_ = joined.substr(joined.size() - keep);
    joined.resize(joined.size() - keep);
  }
  return decode(joined, encoding_);
}

// The marker is searched in all text gathered so far, so one split across chunks still matches. A
// stream that ends first also reports `timed_out = true`. Each poll waits up to 0.5 s, so the
// total can exceed `timeout` by about that much.
ShellResult ShellSession::read_until(const std::string& marker, double timeout) {
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::string text;
  while (elapsed() < timeout) {
    auto chunk = recv(65536, 0.5);
    if (!chunk) {  // the stream ended
      text += decode_chunk({}, true);
      break;
    }
    if (chunk->empty()) continue;
    text += decode_chunk(*chunk, false);
    if (text.find(marker) != std::string::npos)
      return ShellResult{.output = text, .matched = marker, .timed_out = false, .duration = elapsed()};
  }
  return ShellResult{.output = text, .matched = std::nullopt, .timed_out = true, .duration = elapsed()};
}

std::string ShellSession::read_available() {
  std::string text;
  for (;;) {
    auto chunk = recv(65536, 0.2);
    if (!chunk) text += decode_chunk({}, true);
    // A quiet 0.2 s poll stops without flushing `carry_`, so a split UTF-8 character completes on
    // the next read.
    if (!chunk || chunk->empty()) break;
    text += decode_chunk(*chunk, false);
  }
  return text;
}

// Closed sessions and failures are ignored; the request gets 5 seconds.
void ShellSession::resize(int width, int height) {
  if (!channel_ || !*channel_) return;
  try {
    Transport& t = channel_->transport();
    drive_call(t, [&] { return ssh_channel_change_pty_size(channel_->get(), width, height); },
               Deadline::in(5.0), "resize");
  } catch (...) {
  }
}

void ShellSession::close() {
  if (!channel_) return;
  try {
    // Errors are swallowed. `channel_` stays set, so the later checks still go through the
    // transport.
    channel_->close();  // freed with the session object, never under a reader
  } catch (...) {
  }
}

bool ShellSession::is_closed() const {
  if (!channel_ || !*channel_) return true;
  Transport& t = channel_->transport();
  // Checked under the transport's lock; a closed transport also counts as a closed shell.
  return t.locked([&] { return t.closed() || ssh_channel_is_closed(channel_->get()) != 0; });
}

bool ShellSession::is_eof() const {
  if (!channel_ || !*channel_) return true;
  Transport& t = channel_->transport();
  return t.locked([&] { return t.closed() || ssh_channel_is_eof(channel_->get()) != 0; });
}

}  // namespace corvane
