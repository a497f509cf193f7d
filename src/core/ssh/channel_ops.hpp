#pragma once
// Channel operations driven through the shared transport.

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "ssh/failures.hpp"
#include "ssh/transport.hpp"

namespace corvane::detail {

// Repeats a libssh call returning SSH_OK / SSH_AGAIN / SSH_ERROR until it is
// no longer SSH_AGAIN. Throws WaitTimeout, WaitStopped or ConnectionLost; an
// SSH_ERROR becomes ProtocolError with libssh's message (or ConnectionLost when
// the session is gone).
template <class F>
void drive_call(Transport& t, F&& call, Deadline deadline, const std::string& what,
                const std::stop_token& stop = {});

Channel open_session_channel(const std::shared_ptr<Transport>& t, Deadline deadline);
Channel open_direct_tcpip(const std::shared_ptr<Transport>& t, const std::string& host, int port,
                          const std::string& originator, int originator_port, Deadline deadline);

// Writes all of data to the channel (stdout stream), waiting for window space.
void write_all(Channel& ch, const char* data, std::size_t size, Deadline deadline,
               const std::stop_token& stop = {});
void send_eof(Channel& ch);
// Writes what the channel's window takes in one step, without waiting;
// returns the bytes taken (0 when the window is full).
std::size_t write_some(Channel& ch, const char* data, std::size_t size);

// Throws ConnectionLost or ProtocolError for a failed step on t.
[[noreturn]] void throw_failure(Transport& t, const std::string& what);

template <class F>
void drive_call(Transport& t, F&& call, Deadline deadline, const std::string& what,
                const std::stop_token& stop) {
  std::optional<int> rc;
  auto status = t.drive<int>(
      [&]() -> std::optional<int> {
        int r = call();
        if (r == SSH_AGAIN) return std::nullopt;
        return r;
      },
      deadline, rc, stop);
  switch (status) {
    case WaitStatus::Done:
      if (*rc == SSH_ERROR) throw_failure(t, what);
      return;
    case WaitStatus::TimedOut:
      throw WaitTimeout(what + ": timed out");
    case WaitStatus::Stopped:
      throw WaitStopped();
    case WaitStatus::Dead:
      throw ConnectionLost(what + ": connection lost");
  }
}

}  // namespace corvane::detail
