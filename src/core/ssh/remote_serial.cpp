// Serial ports on the remote host: a PowerShell program for COM ports on
// Windows hosts, stty and cat for device files elsewhere. Everything travels
// as ordinary remote commands over the handler's connection.

#include "ssh/remote_serial.hpp"

#include <set>

#include "corvane/ssh_handler.hpp"

namespace corvane {

namespace detail {

namespace {

// Turns a PowerShell program into a remote command line. The program travels in the form
// SSHHandler::_ps_encode gives it for -EncodedCommand, and -NoProfile skips the remote user's
// profile scripts.
std::string powershell(const std::string& program) {
  return "powershell -NoProfile -EncodedCommand " + SSHHandler::_ps_encode(program);
}

}  // namespace


// The prefix test ignores case and looks only at the first three characters. So "com3" in auto
// mode goes to Windows, while "/dev/ttyCOM1" does not. Any mode other than "windows" or "auto"
// gives "linux".
std::string serial_route(const std::string& device, const std::string& mode) {
  if (mode == "windows") return "windows";
  if (mode == "auto" && device.size() >= 3 && (device[0] == 'C' || device[0] == 'c') &&
      (device[1] == 'O' || device[1] == 'o') && (device[2] == 'M' || device[2] == 'm'))
    return "windows";
  return "linux";
}

// Opens the port with 8 data bits, no parity and one stop bit, then loops without end. It writes
// whatever arrived as UTF-8 and flushes at once so that lines reach the stream promptly, sleeping
// 30 ms when nothing is waiting. It ends only when the remote command is stopped.
std::string ps_serial_reader(const std::string& device, int baudrate) {
  return "$ErrorActionPreference='SilentlyContinue';"
         "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8;"
         "$p=New-Object System.IO.Ports.SerialPort '" +
         ps_quote(device) + "'," + std::to_string(baudrate) +
         ",'None',8,'One';$p.Encoding=[System.Text.Encoding]::UTF8;$p.Open();"
         "while($true){if($p.BytesToRead -gt 0){$s=$p.ReadExisting();[Console]::Out.Write($s);"
         "[Console]::Out.Flush()}else{Start-Sleep -Milliseconds 30}}";
}

// Opens the port, writes once (WriteLine adds the port's line ending) and waits 200 ms before
// Close so the bytes can leave. Device and data sit inside single quotes through ps_quote.
std::string ps_serial_writer(const std::string& device, const std::string& data, int baudrate,
                             bool newline) {
  return "$p=New-Object System.IO.Ports.SerialPort '" + ps_quote(device) + "'," +
         std::to_string(baudrate) + ",'None',8,'One';$p.Open();$p." +
         (newline ? "WriteLine" : "Write") + "('" + ps_quote(data) +
         "');Start-Sleep -Milliseconds 200;$p.Close()";
}

// Prints one "COMn|description" line per port. Names come from Plug and Play entities whose name
// contains "(COMn)". Any port the SerialPort class knows that is not yet listed is then added,
// described by its own name. The ordered dictionary keeps listing order.
const char* const kPsListPorts =
    "$ErrorActionPreference='SilentlyContinue';$d=[ordered]@{};"
    "Get-CimInstance Win32_PnPEntity | Where-Object { $_.Name -match '\\((COM\\d+)\\)' } | "
    "ForEach-Object { if ($_.Name -match '\\((COM\\d+)\\)') { $d[$matches[1]] = $_.Name } };"
    "foreach ($p in [System.IO.Ports.SerialPort]::GetPortNames()) { if (-not $d.Contains($p)) { "
    "$d[$p] = $p } };$d.GetEnumerator() | ForEach-Object { \"$($_.Key)|$($_.Value)\" }";

// Prints each existing device file matching the patterns. A pattern with no match stays literal,
// fails the -e test and prints nothing.
const char* const kPosixListPorts =
    "for d in /dev/ser* /dev/ttyUSB* /dev/ttyACM* /dev/ttyS*; do [ -e \"$d\" ] && echo \"$d\"; "
    "done 2>/dev/null";

// With configure, stty sets the speed and raw mode without echo before cat starts reading. Without
// it, the port is read with whatever settings it already has.
std::string posix_serial_reader(const std::string& device, int baudrate, bool configure) {
  std::string dev = posix_quote(device);
  // cat's complaints (a missing device) are not port output: the stream
  // merges standard error, so they are discarded here and a missing device
  // ends the stream with no lines.
  if (!configure) return "cat " + dev + " 2>/dev/null";
  // A failed stty is no reason not to read.
  return "stty -F " + dev + " " + std::to_string(baudrate) + " raw -echo -echoe -echok 2>/dev/null; cat " +
         dev + " 2>/dev/null";
}

// printf %s passes the data literally, with no escapes or format codes interpreted. A requested
// newline is appended before quoting, so it is part of the quoted argument. The baud rate plays no
// part on this route.
std::string posix_serial_writer(const std::string& device, const std::string& data, bool newline) {
  return "printf %s " + posix_quote(newline ? data + "\n" : data) + " > " + posix_quote(device);
}

std::string serial_stream_command(const std::string& device, int baudrate, const std::string& mode,
                                  bool configure) {
  if (serial_route(device, mode) == "windows") return powershell(ps_serial_reader(device, baudrate));
  return posix_serial_reader(device, baudrate, configure);
}

std::string serial_write_command(const std::string& device, const std::string& data, int baudrate,
                                 const std::string& mode, bool newline) {
  if (serial_route(device, mode) == "windows")
    return powershell(ps_serial_writer(device, data, baudrate, newline));
  return posix_serial_writer(device, data, newline);
}

namespace {

// Calls f on every trimmed line, including a last part without a newline. Text ending in '\n'
// yields a final empty line, and empty text yields one empty call. For example, "a\nb\n" gives
// "a", "b" and "".
template <class F>
void each_line(const std::string& text, F&& f) {
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    f(trim(std::string_view(text).substr(start, end - start)));
    start = end + 1;
  }
}

}  // namespace

// A line without '|' is all device, and its description falls back to the device name. "COM6|USB
// Serial Device (COM6)" gives COM6 with that description, while "COM7" gives COM7 for both. The
// third field stays empty.
std::vector<SerialPortInfo> parse_windows_ports(const std::string& output) {
  std::vector<SerialPortInfo> out;
  each_line(output, [&](const std::string& line) {
    if (line.empty()) return;
    auto bar = line.find('|');
    std::string device = trim(line.substr(0, bar));
    std::string description = bar == std::string::npos ? std::string() : trim(line.substr(bar + 1));
    if (device.empty()) return;
    out.push_back({device, description.empty() ? device : description, ""});
  });
  return out;
}

// Each non-empty line is a device path, used as both device and description.
std::vector<SerialPortInfo> parse_posix_ports(const std::string& output) {
  std::vector<SerialPortInfo> out;
  each_line(output, [&](const std::string& line) {
    if (!line.empty()) out.push_back({line, line, ""});
  });
  return out;
}

}  // namespace detail

OperationResult<StreamSummary> SSHHandler::serial_stream(const std::string& device,
                                                         SerialStreamOptions o) {
  // append is fixed to true, so save_to adds to an existing file instead of replacing it. The
  // stream always decodes as UTF-8, whatever the route.
  return stream(detail::serial_stream_command(device, o.baudrate, o.mode, o.configure),
                {.on_line = o.on_line,
                 .on_match = o.on_match,
                 .match = o.match,
                 .stop_on_match = o.stop_on_match,
                 .save_to = o.save_to,
                 .append = true,
                 .clean = o.clean,
                 .timeout = o.timeout,
                 .stop_event = o.stop_event,
                 .encoding = "utf-8",
                 .safe = o.safe,
                 .on_drained = {}});
}

OperationResult<CommandResult> SSHHandler::serial_write(const std::string& device,
                                                        const std::string& data,
                                                        SerialWriteOptions o) {
  RunOptions run_options;  // the settings' command timeout, no PTY, no check
  run_options.safe = o.safe;
  return run(detail::serial_write_command(device, data, o.baudrate, o.mode, o.newline), run_options);
}

OperationResult<std::vector<SerialPortInfo>> SSHHandler::remote_serial_ports(
    RemoteSerialPortsOptions o) {
  return _guard("remote_serial_ports", o.safe, [&] {
    _ensure_connected();
    std::vector<SerialPortInfo> found;
    // The Windows probe runs first, and its output is used only on exit status 0 with non-blank
    // text. On other hosts it fails or prints nothing, and the POSIX probe follows. Each probe is
    // limited to 20 s.
    CommandResult windows = _run(detail::powershell(detail::kPsListPorts), 20.0, false, false,
                                 std::nullopt, "utf-8");
    if (windows.exit_code == 0 && !trim(windows.stdout_text).empty())
      found = detail::parse_windows_ports(windows.stdout_text);
    if (found.empty()) {
      // Taken whatever the loop's status: it only tells about the last name tried.
      CommandResult posix = _run(detail::kPosixListPorts, 20.0, false, false, std::nullopt, "utf-8");
      found = detail::parse_posix_ports(posix.stdout_text);
    }
    // Keeps the first entry for each device name in probe order; the set only filters and does not
    // reorder.
    std::vector<SerialPortInfo> unique;
    std::set<std::string> seen;
    for (auto& port : found)
      if (seen.insert(port.device).second) unique.push_back(std::move(port));
    return unique;
  });
}

}  // namespace corvane
