/*
 * Formats the three result types for display: as_dict for JSON, str for a one-line summary, repr
 * for a constructor-like form, and the stream operators print the str form.
 */
#include "corvane/results.hpp"

#include <chrono>

namespace corvane {

double epoch_now() {
  using namespace std::chrono;
  // Seconds since the Unix epoch, fraction included.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// ---- CommandResult ----------------------------------------------------------

std::string CommandResult::text() const { return trim(stdout_text); }

Json CommandResult::as_dict() const {
  Json d;
  d["command"] = command;
  d["exit_code"] = exit_code;
  d["stdout"] = stdout_text;
  d["stderr"] = stderr_text;
  d["duration"] = duration;
  d["host"] = host;
  d["started_at"] = started_at;
  return d;
}

std::string CommandResult::str() const {
  // A failed command shows its exit code, as "FAILED (exit 2)", followed by the duration through
  // fixed2.
  const std::string status = ok() ? "ok" : "FAILED (exit " + std::to_string(exit_code) + ")";
  return "$ " + command + "  [" + status + ", " + fixed2(duration) + "s]";
}

std::string CommandResult::repr() const {
  return "CommandResult(command=" + quoted(command) + ", exit_code=" + std::to_string(exit_code) +
         ", stdout=" + quoted(stdout_text) + ", stderr=" + quoted(stderr_text) +
         ", duration=" + repr_float(duration) + ", host=" + quoted(host) +
         ", started_at=" + repr_float(started_at) + ")";
}

// ---- TransferResult ---------------------------------------------------------

double TransferResult::speed_bps() const noexcept {
  // A zero duration gives 0 rather than a division by zero; 1000 bytes in 2.0 s give 500.0.
  return duration > 0 ? static_cast<double>(size_bytes) / duration : 0.0;
}

std::string TransferResult::human_size() const {
  return corvane::human_size(static_cast<double>(size_bytes));
}

std::string TransferResult::human_speed() const { return corvane::human_size(speed_bps()) + "/s"; }

Json TransferResult::as_dict() const {
  Json d;
  d["source"] = source;
  d["dest"] = dest;
  d["direction"] = direction;
  d["protocol"] = protocol;
  d["size_bytes"] = size_bytes;
  d["duration"] = duration;
  d["files"] = files;
  // The speed entries are computed at call time from size and duration; they are not stored
  // fields.
  d["speed_bps"] = speed_bps();
  d["human_speed"] = human_speed();
  return d;
}

std::string TransferResult::str() const {
  // Any direction other than "push" is written as a download.
  const char* verb = direction == "push" ? "Uploaded" : "Downloaded";
  // A single file shows no count; 3 files add "3 files, " before the size.
  const std::string count = files == 1 ? "" : std::to_string(files) + " files, ";
  return std::string(verb) + " " + source + " -> " + dest + "  (" + count + human_size() + " in " +
         fixed2(duration) + "s, " + human_speed() + ")";
}

std::string TransferResult::repr() const {
  return "TransferResult(source=" + quoted(source) + ", dest=" + quoted(dest) +
         ", direction=" + quoted(direction) + ", protocol=" + quoted(protocol) +
         ", size_bytes=" + std::to_string(size_bytes) + ", duration=" + repr_float(duration) +
         ", files=" + std::to_string(files) + ")";
}

// ---- ShellResult ------------------------------------------------------------

std::string ShellResult::str() const {
  // An absent match prints the ABSENT text unquoted, so it cannot be mistaken for a matched
  // string.
  return "<ShellResult matched=" + (matched ? quoted(*matched) : std::string(ABSENT)) +
         " timed_out=" + std::string(repr_bool(timed_out)) + " dur=" + fixed2(duration) + "s>";
}

std::ostream& operator<<(std::ostream& os, const CommandResult& r) { return os << r.str(); }
std::ostream& operator<<(std::ostream& os, const TransferResult& r) { return os << r.str(); }
std::ostream& operator<<(std::ostream& os, const ShellResult& r) { return os << r.str(); }

}  // namespace corvane
