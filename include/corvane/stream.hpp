#pragma once
// Live line streams: a line source hands out decoded lines one at a time, and
// consume_lines cleans, counts, saves, matches and hands them to callbacks.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "corvane/regex.hpp"
#include "corvane/results.hpp"

namespace corvane {

struct StreamSummary {
  std::int64_t lines = 0;
  std::vector<std::string> matches;
  bool matched = false;
  std::optional<std::string> saved_to;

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
};

// Drives a line source to its end (or the first match with stop_on_match).
// An invalid pattern or an unwritable save file fails before the source is
// first asked for a line; callback errors end the stream and propagate.
StreamSummary consume_lines(LineSource& source, const ConsumeOptions& options);

}  // namespace corvane
