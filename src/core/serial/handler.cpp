// SerialHandler: open, write, and read a local port's console as lines.

#include <chrono>
#include <utility>

#include "corvane/serial.hpp"
#include "corvane/ssh_handler.hpp"
#include "encoding.hpp"
#include "logging.hpp"

namespace corvane {

namespace {

// Without serial support the module still loads; its entry points say what
// to install.
constexpr const char* kMissing =
    "Serial support is required for this operation: build Corvane with its optional serial "
    "feature (libserialport, Debian package libserialport-dev).";

// Buffers the chunks that read_line returns in pending_ and hands out one line per next(), split
// on '\n', with trailing '\r's removed and decoded with the chosen encoding. The port is taken on
// the first next(), not on creation, and the time limit counts from then.
class SerialLineSource : public LineSource {
 public:
  SerialLineSource(SerialHandler& h, SerialIterOptions o)
      : h_(h), o_(std::move(o)), decode_(o_.encoding) {}

  std::optional<std::string> next() override {
    if (!started_) {
      // Throws when the port is not open at the first next(), not when the source is made.
      port_ = h_._require_shared();
      started_ = true;
      begun_ = std::chrono::steady_clock::now();
    }
    for (;;) {
      // Lines already buffered are handed out before stop or time limit are checked, so complete
      // lines that have arrived are never dropped.
      auto lf = pending_.find('\n', pos_);
      if (lf != std::string::npos) {
        std::string_view piece(pending_.data() + pos_, lf - pos_);
        pos_ = lf + 1;
        return line_of(piece);
      }
      if (ended_) break;
      // Closing the port (from any thread) ends the iteration like a stop.
      if (should_end() || !port_->is_open()) {
        ended_ = true;
        break;
      }
      std::string got = port_->read_line();
      // An empty read adds nothing; the loop goes round to check stop, the time limit and whether
      // the port is still open.
      if (got.empty()) continue;
      // Consumed bytes are dropped only when new ones arrive: with pending "ab\ncd" and pos_ 3,
      // "cd" is kept and the new chunk follows it.
      if (pos_ > 0) {
        pending_.erase(0, pos_);
        pos_ = 0;
      }
      pending_ += got;
    }
    // A serial port has no end: what is left unfinished comes out when stopped.
    if (pos_ < pending_.size()) {
      std::string_view piece(pending_.data() + pos_, pending_.size() - pos_);
      pos_ = pending_.size();
      return line_of(piece);
    }
    return std::nullopt;
  }

  bool line_ready() const override { return pending_.find('\n', pos_) != std::string::npos; }
  StreamEnd end_reason() const override { return reason_; }

  void stop() override {
    // The port belongs to the handler and stays open.
    if (!ended_) reason_ = StreamEnd::Stop;
    // The buffer is cleared, so the pending tail is not handed out; started_ keeps a later next()
    // from taking the port, and that call returns nothing.
    ended_ = true;
    started_ = true;
    pending_.clear();
    pos_ = 0;
  }

 private:
  bool should_end() {
    if (o_.stop_event.stop_requested()) {
      reason_ = StreamEnd::Stop;
      return true;
    }
    // An absent or zero timeout means no limit; with 5, the source ends with TimeLimit once more
    // than 5 s have passed since the first next().
    if (o_.timeout && *o_.timeout != 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun_).count() > *o_.timeout) {
      reason_ = StreamEnd::TimeLimit;
      return true;
    }
    return false;
  }

  std::string line_of(std::string_view piece) const {
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    return decode_(piece);
  }

  SerialHandler& h_;
  SerialIterOptions o_;
  detail::Decoder decode_;
  std::shared_ptr<SerialPort> port_;  // held: a close elsewhere cannot free it
  bool started_ = false;
  bool ended_ = false;
  std::string pending_;  // bytes read; those before pos_ were handed out
  std::size_t pos_ = 0;
  std::chrono::steady_clock::time_point begun_;
  StreamEnd reason_ = StreamEnd::EndOfOutput;
};

}  // namespace

template <class F>
auto SerialHandler::guard(const std::string& action, std::optional<bool> safe, F&& operation)
    -> OperationResult<std::invoke_result_t<F>> {
  return run_guarded(action, safe.value_or(safe_), std::forward<F>(operation),
                     [this](const std::string& line) { _emit(LogLevel::Error, line); });
}

SerialHandler::SerialHandler(std::string port, int baudrate, SerialHandlerOptions options)
    : port_(std::move(port)),
      baudrate_(baudrate),
      settings_(std::move(options.settings)),
      log_callback_(std::move(options.log_callback)),
      log_(std::move(options.logger)),
      safe_(options.safe) {
  // Throws before any logger is set up when the build has no serial support.
  if (!serial_available()) throw SerialError(kMissing);
  // The named logger is always fetched, and its threshold set, even when a logger is passed in.
  auto named = detail::named_logger("serial_handler." + port_, false, options.quiet);
  if (!log_) {
    log_ = named;
  } else {
    // A logger passed in without any output gets the same console output.
    if (log_->sinks().empty()) log_->sinks() = named->sinks();
    // A passed-in logger always gets its threshold from quiet, whether or not it had outputs.
    log_->set_level(options.quiet ? spdlog::level::warn : spdlog::level::info);
  }
}

SerialHandler::~SerialHandler() {
  try {
    close();
  } catch (...) {
  }
}

void SerialHandler::_emit(LogLevel level, const std::string& message) const {
  // Unlike the FTP handler, messages are not masked here.
  log_->log(detail::to_spdlog(level), "{}", message);
  if (log_callback_) {
    try {
      log_callback_("[" + std::string(level_name(level)) + "] " + message);
    } catch (...) {
      // A faulty callback never breaks an operation.
    }
  }
}

OperationResult<SerialHandler*> SerialHandler::open(std::optional<bool> safe) {
  return guard("open", safe, [&] {
    // A failed open leaves the handler as it was.
    auto opened = std::make_shared<SerialPort>(port_, baudrate_, settings_);
    std::shared_ptr<SerialPort> old;
    {
      std::lock_guard g(port_mu_);
      old = std::exchange(port_handle_, std::move(opened));
    }
    // The old port is closed outside the mutex; readers still holding it keep it alive.
    if (old) old->close();
    _emit(LogLevel::Info, "Opened " + port_ + " @ " + std::to_string(baudrate_) + " baud.");
    return this;
  });
}

void SerialHandler::close() {
  std::shared_ptr<SerialPort> port;
  {
    std::lock_guard g(port_mu_);
    port = std::exchange(port_handle_, nullptr);
  }
  // A second close finds no port and returns without logging.
  if (!port) return;
  // Wakes a read or write waiting in another thread; their holders keep
  // the closed port alive until they let go.
  port->close();
  _emit(LogLevel::Info, "Closed " + port_ + ".");
}

bool SerialHandler::is_open() const noexcept {
  std::lock_guard g(port_mu_);
  return port_handle_ && port_handle_->is_open();
}

std::shared_ptr<SerialPort> SerialHandler::_require_shared() {
  std::lock_guard g(port_mu_);
  if (!port_handle_ || !port_handle_->is_open())
    throw SerialError(port_ + " is not open. Call open() first.");
  // Returns shared ownership, so a caller's port stays alive through a concurrent close().
  return port_handle_;
}

SerialPort& SerialHandler::_require() { return *_require_shared(); }

OperationResult<std::size_t> SerialHandler::write(std::string_view text, std::optional<bool> safe) {
  // Always encoded as UTF-8, whatever encoding iteration uses; the count comes from
  // SerialPort::write.
  return guard("write", safe, [&] { return _require_shared()->write(detail::encode(text, "utf-8")); });
}

OperationResult<std::size_t> SerialHandler::write_line(std::string_view text, std::string_view eol,
                                                       std::optional<bool> safe) {
  return guard("write_line", safe, [&] {
    std::string line(text);
    // The end of line is appended before encoding, as "AT" followed by "\r\n".
    line += eol;
    return _require_shared()->write(detail::encode(line, "utf-8"));
  });
}

std::unique_ptr<LineSource> SerialHandler::iter_lines(SerialIterOptions options) {
  // The source keeps a reference to this handler and must not outlive it.
  return std::make_unique<SerialLineSource>(*this, std::move(options));
}

OperationResult<StreamSummary> SerialHandler::stream(StreamOptions o) {
  return guard("stream", o.safe, [&] {
    // Only stop, timeout and encoding shape the line source; every other option goes to
    // consume_lines.
    auto source = iter_lines({.stop_event = o.stop_event, .timeout = o.timeout, .encoding = o.encoding});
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

SerialHandler::Scope::Scope(SerialHandler& h) : h_(&h) {
  // open() uses the handler's own mode; when the result reports failure, its stored exception is
  // rethrown, or a plain SerialError if there is none.
  auto opened = h.open();
  if (!opened) {
    if (opened.error) std::rethrow_exception(opened.error);
    throw SerialError("open failed");
  }
}

SerialHandler::Scope::~Scope() {
  if (!h_) return;
  // Errors from close are swallowed so leaving the scope cannot throw.
  try {
    h_->close();
  } catch (...) {
  }
}

std::string SerialHandler::repr() const {
  // Gives, for example, "<SerialHandler /dev/ttyUSB0 @ 115200 open>".
  return "<SerialHandler " + port_ + " @ " + std::to_string(baudrate_) + (is_open() ? " open>" : " closed>");
}

}  // namespace corvane
