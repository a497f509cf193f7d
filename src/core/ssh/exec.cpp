// Remote commands: run and run_many.

#include <libssh/libssh.h>

#include <chrono>
#include <vector>

#include "corvane/ssh_handler.hpp"
#include "encoding.hpp"
#include "ssh/channel_ops.hpp"
#include "ssh/connection.hpp"
#include "ssh/exec.hpp"
#include "ssh/failures.hpp"

namespace corvane {

using namespace detail;

namespace {

// Size of the one buffer passed to every nonblocking read, so a single read returns at most 256
// KiB.
constexpr std::size_t kReadChunk = 256 * 1024;
// Per locked step, so one busy channel cannot keep the lock for long.
constexpr std::size_t kMaxPerStep = 1024 * 1024;

enum class ReadState { Progress, Finished };

// Pulls whatever both streams hold; Finished once EOF and the exit status (or
// the channel's close) have arrived.
std::optional<ReadState> read_step(Transport& t, ssh_channel ch, std::string& out,
                                   std::string& err, std::vector<char>& buf) {
  std::size_t got = 0;
  // Both streams share one budget, stdout first: if stdout alone yields 1 MiB in a step, stderr
  // waits for the next step, and because the check comes before each read a step can run up to one
  // chunk past the cap.
  for (int is_stderr : {0, 1}) {
    std::string& sink = is_stderr ? err : out;
    while (got < kMaxPerStep) {
      int n = ssh_channel_read_nonblocking(ch, buf.data(), static_cast<uint32_t>(buf.size()),
                                           is_stderr);
      if (n == SSH_ERROR) return std::nullopt;  // looked at by the caller
      // Any other non-positive result ends this stream's reading for the current step.
      if (n <= 0) {
        // libssh pulls a few KiB per call: go on while the kernel has more.
        if (n == 0 && t.input_waiting()) continue;
        break;
      }
      sink.append(buf.data(), static_cast<std::size_t>(n));
      got += static_cast<std::size_t>(n);
    }
  }
  // Data takes priority over finishing: a step that read anything reports Progress even if the
  // channel has also ended, so the end is only seen on a later step that finds both streams empty.
  if (got > 0) return ReadState::Progress;
  if (ssh_channel_is_closed(ch)) return ReadState::Finished;
  // After EOF the command counts as done only once an exit status other than -1 has arrived; until
  // then the caller keeps waiting.
  if (ssh_channel_is_eof(ch) && ssh_channel_get_exit_status(ch) != -1) return ReadState::Finished;
  // Nothing read and not finished gives nullopt, which exec_collect treats as failure only when
  // the session has also dropped.
  return std::nullopt;
}

}  // namespace

// Every RunOptions field is passed on unchanged; _run does the timing, logging, decoding and the
// exit-code check.
OperationResult<CommandResult> SSHHandler::run(const std::string& command, RunOptions o) {
  return _guard("run", o.safe, [&] {
    return _run(command, o.timeout, o.check, o.get_pty, o.environment, o.encoding);
  });
}

namespace detail {

ExecOutput exec_collect(const std::shared_ptr<Transport>& t, const std::string& command,
                        bool get_pty, const std::optional<std::map<std::string, std::string>>& env,
                        std::optional<double> limit, std::string_view input,
                        const std::function<bool(const std::string& out)>& give_up) {
  ExecOutput result;
  // A fresh Deadline is made for each step, so `limit` bounds every wait on its own rather than
  // the whole command: with limit 10, opening, each request and each read wait may each take up to
  // 10 s.
  Channel ch = open_session_channel(t, Deadline::in(limit));
  if (get_pty) {
    drive_call(*t, [&] { return ssh_channel_request_pty_size(ch.get(), "xterm", 80, 24); },
               Deadline::in(limit), "PTY request");
  }
  if (env) {
    for (const auto& [name, value] : *env) {
      try {
        // Each variable is tried on its own, so one refusal does not stop the others, while
        // timeouts and lost connections still escape.
        drive_call(*t, [&] { return ssh_channel_request_env(ch.get(), name.c_str(), value.c_str()); },
                   Deadline::in(limit), "environment request");
      } catch (const ProtocolError&) {
        // Servers refuse variables they do not accept; that is not an error.
      }
    }
  }
  drive_call(*t, [&] { return ssh_channel_request_exec(ch.get(), command.c_str()); },
             Deadline::in(limit), "exec request");
  // All of `input` is written before any output is read.
  if (!input.empty()) write_all(ch, input.data(), input.size(), Deadline::in(limit));

  std::vector<char> buf(kReadChunk);
  for (;;) {
    std::optional<ReadState> state;
    bool failed = false;
    // The failed flag carries the lost-session case out of drive, while returning Finished makes
    // drive return at once.
    auto status = t->drive<ReadState>(
        [&]() -> std::optional<ReadState> {
          auto s = read_step(*t, ch.get(), result.out, result.err, buf);
          // A read error or empty step on a session that is no longer connected counts as failure,
          // not as the command's end.
          if (!s && !ssh_is_connected(t->session())) failed = true;
          if (failed) return ReadState::Finished;
          return s;
        },
        Deadline::in(limit), state);
    if (status == WaitStatus::TimedOut) throw WaitTimeout("command");
    if (status == WaitStatus::Dead || failed) throw_failure(*t, "Command failed");
    if (status == WaitStatus::Stopped) throw WaitStopped();
    // Each Progress returns from drive, which lets give_up inspect the output gathered so far
    // before the next wait.
    if (*state == ReadState::Finished) break;
    // On give up the exit code stays -1 and later output is not read.
    if (give_up && give_up(result.out)) return result;
  }
  // Read under the transport's lock; a transport closed meanwhile gives -1 instead of querying the
  // channel.
  result.exit_code = t->locked([&] { return t->closed() ? -1 : ssh_channel_get_exit_status(ch.get()); });
  return result;
}

}  // namespace detail

CommandResult SSHHandler::_run(const std::string& command, std::optional<double> timeout,
                               bool check, bool get_pty,
                               const std::optional<Environment>& environment,
                               const std::string& encoding) {
  // The encoding is checked before anything is sent, so a bad name fails without running the
  // command.
  check_encoding(encoding);
  auto transport = _live_transport();
  // A per-call timeout overrides the configured command_timeout, and zero or below means no limit,
  // so a call with timeout 0 waits without bound even when command_timeout is set.
  std::optional<double> limit = timeout ? timeout : config_->command_timeout;
  if (limit && *limit <= 0) limit.reset();
  _emit(LogLevel::Info, "$ " + command);
  auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };

  ExecOutput output;
  try {
    // WaitStopped is not caught here and passes through unchanged.
    output = exec_collect(transport, command, get_pty, environment, limit);
  } catch (const WaitTimeout&) {
    throw SSHTimeoutError("Command timed out after " + repr_float(limit.value_or(0.0)) +
                              "s: " + quoted(command),
                          std::current_exception());
  } catch (const ProtocolError& e) {
    // A protocol failure becomes a command error whose result has exit code -1 and the failure
    // message as stderr, so callers see it like a failed command.
    CommandResult failed{.command = command,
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

  // Both streams are decoded with the same encoding, only after the command has ended.
  CommandResult result{.command = command,
                       .exit_code = output.exit_code,
                       .stdout_text = decode(output.out, encoding),
                       .stderr_text = decode(output.err, encoding),
                       .duration = elapsed(),
                       .host = config_->host};
  _emit(result.exit_code == 0 ? LogLevel::Info : LogLevel::Warning,
        "exit=" + std::to_string(result.exit_code) + " (" + fixed2(result.duration) + "s)");
  // Only a non-zero exit with check set throws; the result has been logged either way.
  if (check && result.exit_code != 0) throw SSHCommandError(command, result);
  return result;
}

std::vector<CommandResult> SSHHandler::run_many(const std::vector<std::string>& commands,
                                                RunManyOptions o) {
  std::vector<CommandResult> results;
  for (const auto& command : commands) {
    // check is forced off so a failing command yields a result instead of throwing; exceptions
    // such as timeouts still end the batch and the results gathered so far are not returned.
    results.push_back(_run(command, o.timeout, false, o.get_pty, o.environment, o.encoding));
    const auto& last = results.back();
    // With stop_on_error the failing command's result is kept as the last element.
    if (o.stop_on_error && !last.ok()) {
      _emit(LogLevel::Warning, "Stopping batch: " + quoted(command) + " exited " +
                                   std::to_string(last.exit_code) + ".");
      break;
    }
  }
  return results;
}

}  // namespace corvane
