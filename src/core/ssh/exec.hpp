#pragma once
// Running one command on its own channel and collecting all of its output.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ssh/transport.hpp"

namespace corvane::detail {

struct ExecOutput {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1 when the channel closed without an exit status
};

// Opens a session channel, optionally with a PTY and environment requests,
// executes `command`, writes `input` to its standard input, then reads both
// streams to their end while waiting for the exit status. Each wait is bounded
// by `limit` (absent: none). When `give_up` answers true for the output so
// far, reading ends there, the channel is closed and the exit code stays -1. Throws WaitTimeout, ProtocolError or ConnectionLost.
ExecOutput exec_collect(const std::shared_ptr<Transport>& t, const std::string& command,
                        bool get_pty, const std::optional<std::map<std::string, std::string>>& env,
                        std::optional<double> limit, std::string_view input = {},
                        const std::function<bool(const std::string& out)>& give_up = {});

}  // namespace corvane::detail
