#pragma once
// Serial ports on this machine: listing them, and SerialHandler, which opens
// one port and reads its console as a live line source.
//
//   corvane::SerialHandler port("/dev/ttyUSB0", 115200);
//   auto scope = port.scoped();                 // opens; closes when it ends
//   port.write_line("reboot", "\r\n");
//   port.stream({.match = "login:", .stop_on_match = true, .timeout = 60});
//
// Also the option records of the SSH handler's remote serial operations.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/errors.hpp"
#include "corvane/results.hpp"
#include "corvane/shell.hpp"
#include "corvane/stream.hpp"

namespace spdlog {
class logger;
}

namespace corvane {

enum class LogLevel;  // defined in ssh_handler.hpp

struct SerialPortInfo {
  std::string device;       // COM5, /dev/ttyUSB0: what SerialHandler takes
  std::string description;  // the name the system reports for the port
  std::string hwid;         // "USB VID:PID=0403:6001 SER=A1B2 LOCATION=1-4", "n/a"; empty for remote ports

  Json as_dict() const;
  // "SerialPortInfo(device='/dev/ttyUSB0', description='...', hwid='...')"
  std::string repr() const;
  bool operator==(const SerialPortInfo&) const = default;
};

// Whether serial support was built in. Without it SerialHandler's constructor
// and list_serial_ports raise SerialError.
bool serial_available();

// The ports of this machine, in the order the system enumerates them.
std::vector<SerialPortInfo> list_serial_ports();

// The six line settings, handed to the port on every open.
struct SerialSettings {
  int bytesize = 8;                     // 5..8
  std::string parity = "N";             // N, E, O, M (mark) or S (space)
  double stopbits = 1;                  // 1, 1.5 or 2
  std::optional<double> timeout = 1.0;  // read timeout, seconds; absent: a read waits until satisfied
  bool rtscts = false;
  bool xonxoff = false;
};

// An open serial port. One thread may read while another writes, and any
// thread may close it: a read or write waiting inside then returns at once
// (a read with what it has, a write with SerialError).
class SerialPort {
 public:
  // Opens and configures the port; throws SerialError (the system error as
  // its cause) when it cannot.
  SerialPort(const std::string& device, int baudrate, const SerialSettings& settings);
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Up to max_bytes: whatever has arrived, waiting at most the read timeout
  // for the first byte. Empty when nothing came in time.
  std::string read(std::size_t max_bytes = 4096);
  // The bytes up to and including the next "\n", or what arrived before the
  // read timeout passed.
  std::string read_line();
  // Writes all bytes (waiting while the output is full); returns their count.
  std::size_t write(std::string_view bytes);
  bool is_open() const noexcept;
  // Wakes a waiting read or write, waits for it to leave, then closes.
  void close() noexcept;
  const std::string& device() const noexcept { return device_; }
  const std::optional<double>& timeout() const noexcept { return timeout_; }

 private:
  bool wait_readable(double seconds);  // negative: no limit; false also when closing
  bool fill();  // reads what is waiting into rx_; false when nothing came
  std::size_t take(std::string& out, std::size_t max_bytes);
  void open_wake();  // the wake-up channel close() signals

  std::string device_;
  std::optional<double> timeout_;
  std::atomic<std::intptr_t> handle_{-1};  // file descriptor, or a Windows HANDLE
  std::atomic<bool> closing_{false};
  // close()'s wake-up: a pipe (read end, write end), or one Windows event.
  std::intptr_t wake_[2] = {-1, -1};
  std::mutex read_mu_;   // one reader at a time; writers do not take it
  std::mutex write_mu_;
  std::mutex close_mu_;  // one close at a time
  std::string rx_;       // read ahead of a line end, handed out first
};

struct SerialHandlerOptions {
  SerialSettings settings;
  std::function<void(const std::string&)> log_callback;  // receives "[LEVEL] message"
  std::shared_ptr<spdlog::logger> logger;  // default: "serial_handler.{port}"
  bool safe = false;
  bool quiet = false;
};

struct SerialIterOptions {
  std::stop_token stop_event;
  std::optional<double> timeout;  // limit on the whole iteration; 0 or absent: none
  std::string encoding = "utf-8";
};

class SerialHandler {
 public:
  // Closed until open(). Throws SerialError when serial support is missing.
  explicit SerialHandler(std::string port, int baudrate = 115200, SerialHandlerOptions options = {});
  ~SerialHandler();
  SerialHandler(const SerialHandler&) = delete;
  SerialHandler& operator=(const SerialHandler&) = delete;

  const std::string& port() const noexcept { return port_; }
  int baudrate() const noexcept { return baudrate_; }
  const SerialSettings& settings() const noexcept { return settings_; }
  bool safe_default() const noexcept { return safe_; }
  bool is_open() const noexcept;

  OperationResult<SerialHandler*> open(std::optional<bool> safe = std::nullopt);
  // Idempotent; errors while closing are ignored.
  void close();
  // The open port, borrowed: callers never close it themselves.
  SerialPort& _require();
  // The open port, shared: it stays valid while held, even when the handler
  // closes it from another thread meanwhile.
  std::shared_ptr<SerialPort> _require_shared();

  // UTF-8 text ("?" for what cannot be encoded); returns the bytes written.
  OperationResult<std::size_t> write(std::string_view text, std::optional<bool> safe = std::nullopt);
  OperationResult<std::size_t> write_line(std::string_view text, std::string_view eol = "\n",
                                          std::optional<bool> safe = std::nullopt);

  // A line source over the open port (required at the first request). It
  // never ends by itself: only the stop flag, the time limit or its consumer
  // end it. Trailing carriage returns are stripped. The port stays open.
  std::unique_ptr<LineSource> iter_lines(SerialIterOptions options = {});
  OperationResult<StreamSummary> stream(StreamOptions options = {});

  // Scoped use: opens now (raising on failure, also in safe mode) and closes
  // when the returned object goes away.
  class Scope {
   public:
    explicit Scope(SerialHandler& h);
    ~Scope();
    Scope(Scope&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    Scope& operator=(Scope&&) = delete;
    SerialHandler& handler() const { return *h_; }

   private:
    SerialHandler* h_;
  };
  [[nodiscard]] Scope scoped() { return Scope(*this); }

  void _emit(LogLevel level, const std::string& message) const;
  spdlog::logger& log() const noexcept { return *log_; }
  // "<SerialHandler /dev/ttyUSB0 @ 115200 open>"
  std::string repr() const;

 private:
  template <class F>
  auto guard(const std::string& action, std::optional<bool> safe, F&& operation)
      -> OperationResult<std::invoke_result_t<F>>;

  std::string port_;
  int baudrate_;
  SerialSettings settings_;
  std::function<void(const std::string&)> log_callback_;
  std::shared_ptr<spdlog::logger> log_;
  bool safe_;
  mutable std::mutex port_mu_;  // guards port_handle_ itself
  std::shared_ptr<SerialPort> port_handle_;
};

// ---- options of SSHHandler's remote serial operations ----------------------

struct SerialStreamOptions {
  int baudrate = 115200;
  std::string mode = "auto";  // "auto", "windows" or "linux"
  LineCallback on_line;
  LineCallback on_match;
  Pattern match;
  bool stop_on_match = false;
  std::optional<std::string> save_to;  // appended to
  bool clean = true;
  std::optional<double> timeout;
  std::stop_token stop_event;
  bool configure = true;  // set speed and raw mode with stty first (linux route)
  std::optional<bool> safe;
};

struct SerialWriteOptions {
  int baudrate = 115200;  // windows route only
  std::string mode = "auto";
  bool newline = true;
  std::optional<bool> safe;
};

struct RemoteSerialPortsOptions {
  std::optional<bool> safe;
};

}  // namespace corvane
