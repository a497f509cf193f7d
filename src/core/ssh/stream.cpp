// Live line streams over remote commands, and sudo.

#include <libssh/libssh.h>

#include <chrono>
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
  // happens only when no complete line is left.
  std::optional<std::string> next() override {
    if (!started_) start();
    for (;;) {
      auto lf = pending_.find('\n', pos_);
      if (lf != std::string::npos) {
        std::string_view piece(pending_.data() + pos_, lf - pos_);
        pos_ = lf + 1;
        return plain_ ? std::string(piece) : decode_(piece);
      }
      if (ended_) break;
      receive();
    }
    if (pos_ < pending_.size()) {  // the last line, without a line feed
      std::string_view piece(pending_.data() + pos_, pending_.size() - pos_);
      pos_ = pending_.size();
      return decode_(piece);
    }
    return std::nullopt;
  }

  void stop() override {
    // Closing the channel closes the command's output on the server, so a
    // command that still writes ends there with SIGPIPE.
    ended_ = true;
    started_ = true;
    pending_.clear();
    pos_ = 0;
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

  void receive() {
    if (o_.stop_event.stop_requested()) return finish();
    if (o_.timeout && *o_.timeout != 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun_).count() > *o_.timeout)
      return finish();

    Transport& t = ch_.transport();
    ssh_channel c = ch_.get();
    std::optional<int> got;
    auto status = t.drive<int>(
        [&]() -> std::optional<int> {
          // Standard error joins standard output in arrival order of the reads.
          for (int is_stderr : {0, 1}) {
            int n = ssh_channel_read_nonblocking(c, buf_.data(), kReceive, is_stderr);
            if (n == SSH_ERROR) return -2;
            if (n <= 0) continue;
            int total = n;
            while (static_cast<std::size_t>(total) + kReceive <= buf_.size()) {
              int more = ssh_channel_read_nonblocking(c, buf_.data() + total, kReceive, is_stderr);
              if (more <= 0) break;
              total += more;
            }
            return total;
          }
          if (ssh_channel_is_eof(c) || ssh_channel_is_closed(c)) return -1;
          return std::nullopt;
        },
        Deadline::in(o_.idle_poll), got, o_.stop_event);

    switch (status) {
      case WaitStatus::Stopped:
        return finish();
      case WaitStatus::TimedOut: {
        bool exited = t.locked([&] {
          return !t.closed() && ssh_channel_get_exit_status(c) != -1 &&
                 ssh_channel_poll(c, 0) <= 0 && ssh_channel_poll(c, 1) <= 0;
        });
        if (exited) finish();
        return;
      }
      case WaitStatus::Dead:
        finish();
        throw SSHConnectionError("Connection to " + h_.config().host + " lost during stream: " +
                                 quoted(command_));
      case WaitStatus::Done:
        break;
    }
    if (*got == -2) {
      finish();
      throw SSHConnectionError("Stream failed: " + t.locked([&] { return session_error(t.session()); }));
    }
    if (*got < 0) return finish();
    append(std::string_view(buf_.data(), static_cast<std::size_t>(*got)));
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

  void finish() {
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
  std::string pending_;  // received bytes; those before pos_ were handed out
  std::size_t pos_ = 0;
  bool plain_ = true;    // pending_ is all ASCII
  Decoder decode_;
  std::vector<char> buf_ = std::vector<char>(kReceiveAvailable);
  std::chrono::steady_clock::time_point begun_;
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
                                   .encoding = o.encoding});
  });
}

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
    std::string input = password.empty() ? std::string() : password + "\n";
    ExecOutput out;
    try {
      // sudo asks again after a wrong password, and nothing more will come on
      // its standard input: its retry message ends the wait.
      auto rejected = [&](const std::string& so_far) {
        return !password.empty() && so_far.find("Sorry, try again.") != std::string::npos;
      };
      out = exec_collect(transport, "sudo -S -p '' " + command, true, std::nullopt,
                         o.timeout, input, rejected);
    } catch (const WaitTimeout&) {
      throw SSHTimeoutError(hide("Command timed out after " + repr_float(o.timeout.value_or(0.0)) +
                                 "s: " + quoted("sudo " + command)),
                            std::current_exception());
    } catch (const ProtocolError& e) {
      CommandResult failed{.command = "sudo " + command,
                           .exit_code = -1,
                           .stdout_text = "",
                           .stderr_text = e.what(),
                           .duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                           .host = config_->host};
      throw SSHCommandError(command, failed, std::current_exception());
    } catch (const ConnectionLost& e) {
      throw SSHConnectionError("Connection to " + config_->host + " lost: " + e.what(),
                               std::current_exception());
    }
    // The PTY echoes the password when it arrives before sudo has turned echo
    // off; that echo is not the command's output. Any other occurrence (a
    // command that reads it as input) is masked: it never shows in a result.
    if (!password.empty() && out.out.rfind(password + "\r\n", 0) == 0)
      out.out.erase(0, password.size() + 2);
    CommandResult result{
        .command = "sudo " + command,
        .exit_code = out.exit_code,
        .stdout_text = hide(decode(out.out, "utf-8")),
        .stderr_text = hide(decode(out.err, "utf-8")),
        .duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
        .host = config_->host};
    if (o.check && result.exit_code != 0) throw SSHCommandError(hide(command), result);
    return result;
  });
}

}  // namespace corvane
