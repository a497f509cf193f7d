#pragma once
// Interactive shells, sudo and stream options of the SSH handler.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "corvane/results.hpp"
#include "corvane/secret.hpp"
#include "corvane/stream.hpp"

namespace corvane {

namespace detail {
class Channel;
}

struct IterLinesOptions {
  std::optional<double> timeout;  // limit on the stream's total duration; 0 or absent: none
  std::stop_token stop_event;     // checked between receives
  bool get_pty = false;
  std::string encoding = "utf-8";
  double idle_poll = 0.4;         // longest wait for data before the checks run again
};

struct StreamOptions {
  LineCallback on_line;
  LineCallback on_match;
  Pattern match;
  bool stop_on_match = false;
  std::optional<std::string> save_to;
  bool append = true;
  bool clean = true;
  std::optional<double> timeout;
  std::stop_token stop_event;
  std::string encoding = "utf-8";
  std::optional<bool> safe;
  // Called when the lines received so far have all been handed out (and at
  // least every 50 ms meanwhile): where a caller flushes buffered output.
  std::function<void()> on_drained;
};

struct SudoOptions {
  std::optional<Secret> password;  // absent: the settings' password
  std::optional<double> timeout;   // limit of each wait; absent: none
  bool check = false;
  std::optional<bool> safe;
};

struct ShellOptions {
  std::string term = "xterm";
  int width = 200;
  int height = 50;
  std::optional<bool> safe;
};

// An interactive shell on one PTY channel. One thread may read while others
// send and resize. Closed when it goes out of scope.
class ShellSession {
 public:
  ShellSession(std::unique_ptr<detail::Channel> channel, std::string encoding = "utf-8");
  ShellSession(ShellSession&&) noexcept;
  ShellSession& operator=(ShellSession&&) noexcept;
  ~ShellSession();

  // Sends the text (UTF-8), adding a line feed when it does not end in one.
  void send(std::string_view data);
  // Reads until `marker` (plain text) appears in everything read so far, or
  // the time limit passes, or the stream ends.
  ShellResult read_until(const std::string& marker, double timeout = 30.0);
  // Whatever has arrived, without waiting for more.
  std::string read_available();
  void resize(int width, int height);  // errors ignored
  void close();                        // errors ignored; idempotent

  // Raw byte access for terminal widgets. recv returns up to max_bytes,
  // an empty string when the wait ended without data, nothing at the end of
  // the stream.
  std::optional<std::string> recv(std::size_t max_bytes, double timeout);
  // Sends all of bytes, waiting at most `timeout` seconds for the SSH window
  // (SSHTimeoutError after it; what was sent by then stays sent).
  void send_bytes(std::string_view bytes, double timeout = 30.0);
  // Sends what the SSH window takes now, without waiting; returns how many
  // bytes were taken (0 when the window is full). For GUI threads.
  std::size_t send_bytes_nowait(std::string_view bytes);
  bool is_closed() const;
  bool is_eof() const;
  detail::Channel& channel();
  const std::string& encoding() const noexcept { return encoding_; }

  std::string repr() const { return is_closed() ? "<ShellSession closed>" : "<ShellSession open>"; }

 private:
  std::unique_ptr<detail::Channel> channel_;
  std::string encoding_;
  // Decodes a chunk, keeping a UTF-8 character cut at its end for the next read.
  std::string decode_chunk(std::string_view bytes, bool last);
  std::string carry_;  // the start of a character split between two reads
};

}  // namespace corvane
