// Live line streams over remote commands, and sudo.

#include <libssh/libssh.h>

#include <chrono>
#include <deque>
#include <random>
#include <vector>

#include "corvane/ssh_handler.hpp"
#include "encoding.hpp"
#include "ssh/channel_ops.hpp"
#include "ssh/handler_access.hpp"
#include "ssh/exec.hpp"
#include "ssh/failures.hpp"

namespace corvane {

using namespace detail;

namespace {

constexpr std::size_t kReceive = 65536;
// What one receive may take when more has already arrived. Taking it all at
// once keeps libssh's channel buffer short (it moves unread bytes on every
// append), and delays no line: lines are still handed out one at a time.
constexpr std::size_t kReceiveAvailable = 1024 * 1024;

class RemoteLineSource : public LineSource {
 public:
  RemoteLineSource(SSHHandler& h, std::string command, IterLinesOptions o)
      : h_(h), command_(std::move(command)), o_(std::move(o)), decode_(o_.encoding) {}
  ~RemoteLineSource() override { close_channel(); }

  // Lines are cut from the received bytes one per call; the next receive
  // happens only when no complete line is left. Standard output and standard
  // error are cut apart, so no line mixes the two.
  std::optional<std::string> next() override {
    if (!started_) start();
    for (;;) {
      auto lf = pending_.find('\n', pos_);
      if (lf != std::string::npos) {
        std::string_view piece(pending_.data() + pos_, lf - pos_);
        pos_ = lf + 1;
        return plain_ ? std::string(piece) : decode_(piece);
      }
      if (!err_lines_.empty()) {
        std::string line = std::move(err_lines_.front());
        err_lines_.pop_front();
        return line;
      }
      if (ended_) break;
      receive();
    }
    if (pos_ < pending_.size()) {  // the last line, without a line feed
      std::string_view piece(pending_.data() + pos_, pending_.size() - pos_);
      pos_ = pending_.size();
      return decode_(piece);
    }
    if (!err_pending_.empty()) {
      std::string line = decode_(err_pending_);
      err_pending_.clear();
      return line;
    }
    return std::nullopt;
  }

  bool line_ready() const override {
    return !err_lines_.empty() || pending_.find('\n', pos_) != std::string::npos;
  }
  std::optional<int> exit_status() const override { return exit_status_; }
  StreamEnd end_reason() const override { return reason_; }

  void stop() override {
    // Closing the channel closes the command's output on the server, so a
    // command that still writes ends there with SIGPIPE.
    if (!ended_) reason_ = StreamEnd::Stop;
    ended_ = true;
    started_ = true;
    pending_.clear();
    pos_ = 0;
    err_pending_.clear();
    err_lines_.clear();
    close_channel();
  }

 private:
  void start() {
    started_ = true;
    auto t = HandlerAccess::live_transport(h_);
    Deadline setup = Deadline::in(30.0);
    ch_ = open_session_channel(t, setup);
    if (o_.get_pty) {
      drive_call(*t, [&] { return ssh_channel_request_pty(ch_.get()); }, setup, "PTY request");
    }
    drive_call(*t, [&] { return ssh_channel_request_exec(ch_.get(), command_.c_str()); }, setup,
               "exec request");
    HandlerAccess::emit(h_, LogLevel::Info, "$ " + command_ + "  (streaming)");
    begun_ = std::chrono::steady_clock::now();
  }

  // What one receive got: bytes of one stream, or the end.
  struct Got {
    int size;  // -2 failure, -1 end of output
    bool is_stderr = false;
  };

  void receive() {
    if (o_.stop_event.stop_requested()) return finish(StreamEnd::Stop);
    if (o_.timeout && *o_.timeout != 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun_).count() > *o_.timeout)
      return finish(StreamEnd::TimeLimit);

    Transport& t = ch_.transport();
    ssh_channel c = ch_.get();
    std::optional<Got> got;
    auto status = t.drive<Got>(
        [&]() -> std::optional<Got> {
          for (int is_stderr : {0, 1}) {
            int n = ssh_channel_read_nonblocking(c, buf_.data(), kReceive, is_stderr);
            if (n == SSH_ERROR) return Got{-2};
            if (n <= 0) continue;
            int total = n;
            while (static_cast<std::size_t>(total) + kReceive <= buf_.size()) {
              int more = ssh_channel_read_nonblocking(c, buf_.data() + total, kReceive, is_stderr);
              if (more <= 0) break;
              total += more;
            }
            return Got{total, is_stderr == 1};
          }
          // The exit status follows the end of output: wait for it (or the close).
          if (ssh_channel_is_closed(c) || (ssh_channel_is_eof(c) && ssh_channel_get_exit_status(c) != -1)) {
            exit_status_ = read_exit_status(c);
            return Got{-1};
          }
          return std::nullopt;
        },
        Deadline::in(o_.idle_poll), got, o_.stop_event);

    switch (status) {
      case WaitStatus::Stopped:
        return finish(StreamEnd::Stop);
      case WaitStatus::TimedOut: {
        // Exited with nothing left to read; or the output ended long ago
        // and no exit status came.
        bool done = t.locked([&] {
          if (t.closed() || ssh_channel_poll(c, 0) > 0 || ssh_channel_poll(c, 1) > 0) return false;
          exit_status_ = read_exit_status(c);
          return exit_status_.has_value() || ssh_channel_is_eof(c) != 0;
        });
        if (done) finish(StreamEnd::EndOfOutput);
        return;
      }
      case WaitStatus::Dead:
        finish(StreamEnd::EndOfOutput);
        throw SSHConnectionError("Connection to " + h_.config().host + " lost during stream: " +
                                 quoted(command_));
      case WaitStatus::Done:
        break;
    }
    if (got->size == -2) {
      finish(StreamEnd::EndOfOutput);
      throw SSHConnectionError("Stream failed: " + t.locked([&] { return session_error(t.session()); }));
    }
    if (got->size < 0) return finish(StreamEnd::EndOfOutput);
    std::string_view bytes(buf_.data(), static_cast<std::size_t>(got->size));
    if (got->is_stderr) append_err(bytes);
    else append(bytes);
  }

  static std::optional<int> read_exit_status(ssh_channel c) {
    int code = ssh_channel_get_exit_status(c);
    return code == -1 ? std::nullopt : std::optional<int>(code);
  }

  void append(std::string_view bytes) {
    // Drop what was handed out already, keep the unfinished line.
    if (pos_ > 0) {
      pending_.erase(0, pos_);
      pos_ = 0;
    }
    if (pending_.empty()) plain_ = true;
    // One check per receive: ASCII needs no decoding.
    plain_ = plain_ && decode_.ascii_is_identity() && all_ascii(bytes);
    pending_.append(bytes);
  }

  void append_err(std::string_view bytes) {
    err_pending_.append(bytes);
    std::size_t from = 0;
    for (auto lf = err_pending_.find('\n'); lf != std::string::npos; lf = err_pending_.find('\n', from)) {
      err_lines_.push_back(decode_(std::string_view(err_pending_).substr(from, lf - from)));
      from = lf + 1;
    }
    err_pending_.erase(0, from);
  }

  void finish(StreamEnd reason) {
    if (!ended_) reason_ = reason;
    ended_ = true;
    close_channel();
  }

  void close_channel() {
    try {
      ch_.reset();
    } catch (...) {
    }
  }

  SSHHandler& h_;
  std::string command_;
  IterLinesOptions o_;
  bool started_ = false;
  bool ended_ = false;
  Channel ch_;
  std::string pending_;  // received standard output; bytes before pos_ were handed out
  std::size_t pos_ = 0;
  bool plain_ = true;    // pending_ is all ASCII
  std::string err_pending_;            // standard error's unfinished line
  std::deque<std::string> err_lines_;  // its complete lines, decoded
  Decoder decode_;
  std::vector<char> buf_ = std::vector<char>(kReceiveAvailable);
  std::chrono::steady_clock::time_point begun_;
  std::optional<int> exit_status_;
  StreamEnd reason_ = StreamEnd::EndOfOutput;
};

}  // namespace

std::unique_ptr<LineSource> SSHHandler::iter_lines(const std::string& command, IterLinesOptions o) {
  check_encoding(o.encoding);
  return std::make_unique<RemoteLineSource>(*this, command, std::move(o));
}

OperationResult<StreamSummary> SSHHandler::stream(const std::string& command, StreamOptions o) {
  return _guard("stream", o.safe, [&] {
    auto source = iter_lines(command, {.timeout = o.timeout,
                                       .stop_event = o.stop_event,
                                       .get_pty = false,
                                       .encoding = o.encoding});
    return consume_lines(*source, {.on_line = o.on_line,
                                   .on_match = o.on_match,
                                   .match = o.match,
                                   .stop_on_match = o.stop_on_match,
                                   .save_to = o.save_to,
                                   .append = o.append,
                                   .clean = o.clean,
                                   .encoding = o.encoding,
                                   .on_drained = o.on_drained});
  });
}

namespace {

// Without a limit given, how long sudo may take to ask for the password when
// the settings name no command_timeout either.
constexpr double kDefaultPromptWait = 30.0;

// A prompt no command prints by chance; only hex digits, so neither the shell
// nor sudo's "%" escapes change it.
std::string sudo_nonce() {
  std::random_device rd;
  std::string out = "corvane-sudo-";
  const char* hex = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) out += hex[rd() % 16];
  return out + ":";
}

// Removes the prompts and the line ends sudo writes after reading a password.
void strip_prompts(std::string& text, const std::string& nonce) {
  for (auto at = text.find(nonce); at != std::string::npos; at = text.find(nonce, at)) {
    std::size_t end = at + nonce.size();
    if (text.compare(end, 2, "\r\n") == 0) end += 2;
    else if (text.compare(end, 1, "\n") == 0) end += 1;
    text.erase(at, end - at);
  }
}

}  // namespace

OperationResult<CommandResult> SSHHandler::sudo(const std::string& command, SudoOptions o) {
  // Decided now, whatever happens to the settings later.
  std::optional<Secret> chosen = o.password ? o.password : config_->password;
  std::string password = chosen && chosen->reveal() ? *chosen->reveal() : std::string();
  auto hide = [&](const std::string& text) {
    return password.empty() ? text : mask(text, std::vector<MaskItem>{password});
  };
  return _guard("sudo", o.safe, [&] {
    auto transport = _live_transport();
    _emit(LogLevel::Info, hide("$ sudo " + command));
    auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    const std::string nonce = sudo_nonce();
    double prompt_wait = o.timeout ? *o.timeout : config_->command_timeout.value_or(kDefaultPromptWait);
    bool sent = false;         // the password went to sudo
    bool output_seen = false;  // the command (or sudo's lecture) wrote something
    bool late = false;         // the prompt wait passed without a prompt
    std::size_t prompts = 0, scanned_out = 0, scanned_err = 0;
    // Counts the prompts in what arrived since the last look.
    auto count_new = [&](const std::string& text, std::size_t& scanned) {
      std::size_t from = scanned >= nonce.size() ? scanned - nonce.size() + 1 : 0;
      std::size_t n = 0;
      for (auto at = text.find(nonce, from); at != std::string::npos; at = text.find(nonce, at + nonce.size()))
        if (at + nonce.size() > scanned) ++n;
      scanned = text.size();
      return n;
    };
    std::string refusal;
    std::string out, err;
    int exit_code = -1;
    auto timed_out = [&](double limit) {
      return SSHTimeoutError(hide("Command timed out after " + repr_float(limit) + "s: " + quoted("sudo " + command)));
    };
    try {
      Transport& t = *transport;
      Deadline setup = Deadline::in(prompt_wait);
      Channel ch = open_session_channel(transport, setup);
      drive_call(t, [&] { return ssh_channel_request_pty_size(ch.get(), "xterm", 80, 24); }, setup, "PTY request");
      std::string line = "sudo -S -p '" + nonce + "' " + command;
      drive_call(t, [&] { return ssh_channel_request_exec(ch.get(), line.c_str()); }, setup, "exec request");
      Deadline prompt_deadline = Deadline::in(prompt_wait);
      std::vector<char> buf(65536);
      for (;;) {
        // Until the prompt or any output shows, the prompt wait bounds each
        // wait; then the caller's limit, if any.
        bool awaiting = !sent && !output_seen && !late;
        Deadline wait = awaiting ? prompt_deadline : Deadline::in(o.timeout);
        std::optional<int> step;  // 0 data, 1 ended, 2 failed
        auto status = t.drive<int>(
            [&]() -> std::optional<int> {
              bool got = false;
              for (int is_stderr : {0, 1}) {
                for (;;) {
                  int n = ssh_channel_read_nonblocking(ch.get(), buf.data(), static_cast<uint32_t>(buf.size()), is_stderr);
                  if (n == SSH_ERROR) return 2;
                  if (n <= 0) break;
                  (is_stderr ? err : out).append(buf.data(), static_cast<std::size_t>(n));
                  got = true;
                }
              }
              if (got) return 0;
              if (ssh_channel_is_closed(ch.get()) ||
                  (ssh_channel_is_eof(ch.get()) && ssh_channel_get_exit_status(ch.get()) != -1)) {
                exit_code = ssh_channel_get_exit_status(ch.get());
                return 1;
              }
              return std::nullopt;
            },
            wait, step);
        if (status == WaitStatus::Dead || (status == WaitStatus::Done && *step == 2))
          throw_failure(t, "Command failed");
        if (status == WaitStatus::Stopped) throw WaitStopped();
        if (status == WaitStatus::TimedOut) {
          if (!awaiting) throw timed_out(*o.timeout);
          // No prompt in time: a quiet command that needs no password. A
          // prompt after this is not answered.
          late = true;
          continue;
        }
        // Only sudo knows the nonce: whenever it shows, sudo is asking (a
        // first-use lecture may come before it).
        prompts += count_new(out, scanned_out) + count_new(err, scanned_err);
        if (prompts >= 1 && !sent) {
          if (late) {
            refusal = "sudo asked for a password after " + repr_float(prompt_wait) + "s; it was not sent.";
          } else if (password.empty()) {
            refusal = "sudo asked for a password and none was given.";
          } else {
            std::string answer = password + "\n";
            write_all(ch, answer.data(), answer.size(), Deadline::in(prompt_wait));
            sent = true;
          }
        } else if (prompts >= 2) {
          refusal = "sudo refused the password.";
        }
        if (prompts == 0 && !(out.empty() && err.empty()) &&
            !(nonce.rfind(out, 0) == 0 && nonce.rfind(err, 0) == 0))
          output_seen = true;
        if (!refusal.empty() || *step == 1) break;
      }
      if (!refusal.empty()) exit_code = -1;
    } catch (const SSHTimeoutError&) {
      throw;
    } catch (const WaitTimeout&) {
      throw timed_out(o.timeout.value_or(prompt_wait));
    } catch (const ProtocolError& e) {
      CommandResult failed{.command = "sudo " + command,
                           .exit_code = -1,
                           .stdout_text = "",
                           .stderr_text = e.what(),
                           .duration = elapsed(),
                           .host = config_->host};
      throw SSHCommandError(command, failed, std::current_exception());
    } catch (const ConnectionLost& e) {
      throw SSHConnectionError("Connection to " + config_->host + " lost: " + e.what(),
                               std::current_exception());
    }
    strip_prompts(out, nonce);
    strip_prompts(err, nonce);
    if (!refusal.empty()) {
      if (!err.empty() && err.back() != '\n') err += "\n";
      err += refusal;
    }
    // The password is typed only once echo is off; any other occurrence (a
    // command that reads it as input) is masked: it never shows in a result.
    CommandResult result{
        .command = "sudo " + command,
        .exit_code = exit_code,
        .stdout_text = hide(decode(out, "utf-8")),
        .stderr_text = hide(decode(err, "utf-8")),
        .duration = elapsed(),
        .host = config_->host};
    if (o.check && result.exit_code != 0) throw SSHCommandError(hide(command), result);
    return result;
  });
}

}  // namespace corvane
