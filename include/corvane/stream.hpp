#pragma once
// Live line streams: a line source hands out decoded lines one at a time, and
// consume_lines cleans, counts, saves, matches and hands them to callbacks.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/regex.hpp"
#include "corvane/results.hpp"

namespace corvane {

// Why a stream ended.
enum class StreamEnd { EndOfOutput, Match, Stop, TimeLimit };
// "end of output", "match", "stop", "time limit"
std::string_view stream_end_name(StreamEnd reason);

struct StreamSummary {
  std::int64_t lines = 0;
  std::vector<std::string> matches;
  bool matched = false;
  std::optional<std::string> saved_to;
  // The remote command's exit status, when it ended and told it.
  std::optional<int> exit_status;
  StreamEnd reason = StreamEnd::EndOfOutput;

  Json as_dict() const;
  std::string repr() const;
};

// Anything that hands out text lines on request, ends by itself when its input
// ends, and can be stopped early. Stopping or ending releases what it holds.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // The next line, or nothing once the source has ended.
  virtual std::optional<std::string> next() = 0;
  // Ends the source early and releases it; idempotent.
  virtual void stop() = 0;
  // True when next() can answer from what already arrived, without waiting:
  // consumers flush their output when it turns false.
  virtual bool line_ready() const { return false; }
  // Known once the source has ended.
  virtual std::optional<int> exit_status() const { return std::nullopt; }
  virtual StreamEnd end_reason() const { return StreamEnd::EndOfOutput; }
};

using LineCallback = std::function<void(const std::string&)>;
// A pattern given as text (compiled when consuming starts) or already compiled.
using Pattern = std::variant<std::monostate, std::string, Regex>;

struct ConsumeOptions {
  LineCallback on_line;
  LineCallback on_match;
  Pattern match;
  bool stop_on_match = false;
  std::optional<std::string> save_to;
  bool append = true;
  bool clean = true;
  std::string encoding = "utf-8";
  // Called when the source has handed out all it had received (and at least
  // every 50 ms while it keeps delivering): the moment to flush buffered output.
  std::function<void()> on_drained;
};

// Drives a line source to its end (or the first match with stop_on_match).
// An invalid pattern or an unwritable save file fails before the source is
// first asked for a line; callback errors end the stream and propagate.
StreamSummary consume_lines(LineSource& source, const ConsumeOptions& options);

}  // namespace corvane
