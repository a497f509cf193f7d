// The shared line-stream consumer.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "corvane/stream.hpp"
#include "corvane/text.hpp"
#include "encoding.hpp"

namespace corvane {

// An absent saved_to or exit_status becomes JSON null rather than a missing key, and reason is
// stored as its text name.
Json StreamSummary::as_dict() const {
  Json j;
  j["lines"] = lines;
  j["matches"] = matches;
  j["matched"] = matched;
  j["saved_to"] = saved_to ? Json(*saved_to) : Json(nullptr);
  j["exit_status"] = exit_status ? Json(*exit_status) : Json(nullptr);
  j["reason"] = std::string(stream_end_name(reason));
  return j;
}

// EndOfOutput breaks out to the return after the switch, so any value not listed also reads as
// "end of output".
std::string_view stream_end_name(StreamEnd reason) {
  switch (reason) {
    case StreamEnd::Match: return "match";
    case StreamEnd::Stop: return "stop";
    case StreamEnd::TimeLimit: return "time limit";
    case StreamEnd::EndOfOutput: break;
  }
  return "end of output";
}

std::string StreamSummary::repr() const {
  return "StreamSummary(lines=" + std::to_string(lines) + ", matches=" + debug_form(matches) +
         ", matched=" + std::string(repr_bool(matched)) + ", saved_to=" + debug_form(saved_to) +
         ", exit_status=" + debug_form(exit_status) + ", reason=" + corvane::quoted(std::string(stream_end_name(reason))) + ")";
}

namespace {

#ifdef _WIN32
constexpr const char* kLineEnd = "\r\n";
#else
constexpr const char* kLineEnd = "\n";
#endif

class SaveFile {
 public:
  // The path is expanded only for opening, and the unexpanded form is kept for error messages.
  // Append mode keeps earlier contents; otherwise the file is truncated.
  SaveFile(const std::string& path, bool append, std::string encoding)
      : path_(path), encoding_(std::move(encoding)) {
    // Binary mode: the line end is written explicitly, as the platform wants it.
    file_ = std::fopen(expand_user(path).c_str(), append ? "ab" : "wb");
    if (!file_) throw std::system_error(errno, std::generic_category(), "Cannot open save file " + corvane::quoted(path));
  }
  ~SaveFile() {
    if (file_) std::fclose(file_);
  }
  void write_line(const std::string& line) {
    // The line is converted to the configured encoding before the platform line end is appended,
    // so the line end itself is never re-encoded.
    std::string bytes = detail::encode(line, encoding_);
    bytes += kLineEnd;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
      throw std::system_error(errno, std::generic_category(), "Cannot write save file " + corvane::quoted(path_));
  }
  // Called whenever the received data is drained, so the file can still be
  // followed live without a write per line.
  void flush() {
    if (std::fflush(file_) != 0)
      throw std::system_error(errno, std::generic_category(), "Cannot write save file " + corvane::quoted(path_));
  }

 private:
  std::string path_;
  std::string encoding_;
  std::FILE* file_ = nullptr;
};

// Whether strip_ansi would change the line: it holds a control character
// other than tab and line feed (escape sequences start with one).
bool needs_cleaning(std::string_view line) {
  // Any byte below 0x20 or equal to 0x7F counts except tab and line feed. For example, "a\tb"
  // gives false, while a line holding ESC gives true.
  for (unsigned char c : line)
    if (c < 0x20 || c == 0x7F) {
      if (c != '\t' && c != '\n') return true;
    }
  return false;
}

// Stops the source however consuming ends.
struct StopOnExit {
  LineSource& source;
  // Exceptions from stop are swallowed because this runs in a destructor, possibly while unwinding
  // from a failed write or a throwing callback.
  ~StopOnExit() {
    try {
      source.stop();
    } catch (...) {
    }
  }
};

}  // namespace

// Each line goes through optional cleaning, then the save file, then on_line, then the regex. The
// loop ends when next() yields nothing, or on the first match when stop_on_match is set.
StreamSummary consume_lines(LineSource& source, const ConsumeOptions& o) {
  StopOnExit stopper{source};
  std::optional<Regex> regex;
  if (auto* text = std::get_if<std::string>(&o.match)) regex.emplace(*text);
  else if (auto* compiled = std::get_if<Regex>(&o.match)) regex = *compiled;

  std::optional<SaveFile> save;
  if (o.save_to) {
    // The encoding is checked before the file is opened, so a bad encoding creates or truncates no
    // file.
    detail::check_encoding(o.encoding);
    save.emplace(*o.save_to, o.append, o.encoding);
  }

  StreamSummary summary;
  summary.saved_to = o.save_to;
  using Clock = std::chrono::steady_clock;
  // Caps how long saved lines may stay unflushed while input keeps arriving without pause.
  constexpr auto kMaxHold = std::chrono::milliseconds(50);
  auto flushed_at = Clock::now();
  auto drain = [&] {
    if (save) save->flush();
    if (o.on_drained) o.on_drained();
    flushed_at = Clock::now();
  };
  bool on_match_stop = false;
  // Counts lines so that the clock is read only on every 64th one. For example, after 64
  // back-to-back lines with 50 ms gone since the last drain, drain runs even though line_ready is
  // still true.
  std::uint32_t since_clock = 0;
  while (auto next = source.next()) {
    std::string& line = *next;
    if (o.clean && needs_cleaning(line)) line = strip_ansi(line);
    ++summary.lines;
    if (save) save->write_line(line);
    if (o.on_line) o.on_line(line);
    if (regex && regex->search(line)) {
      summary.matches.push_back(line);
      if (o.on_match) o.on_match(line);
      if (o.stop_on_match) {
        on_match_stop = true;
        break;
      }
    }
    // The clock is read every 64 lines while lines keep coming from memory.
    if (!source.line_ready() || (++since_clock % 64 == 0 && Clock::now() - flushed_at >= kMaxHold)) drain();
  }
  // Covers lines written after the last in-loop drain, including the matching line that broke the
  // loop.
  drain();
  summary.matched = !summary.matches.empty();
  // A stop on match overrides the source's own end reason, and exit_status is then left empty
  // instead of taken from the source.
  summary.reason = on_match_stop ? StreamEnd::Match : source.end_reason();
  summary.exit_status = on_match_stop ? std::nullopt : source.exit_status();
  return summary;
}

}  // namespace corvane
