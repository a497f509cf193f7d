#pragma once
// The command texts and output parsing of the remote serial operations.

#include <string>
#include <vector>

#include "corvane/serial.hpp"
#include "quoting.hpp"

namespace corvane::detail {


// "windows" when mode is "windows", or "auto" and the device starts with COM
// (any case); "linux" otherwise.
std::string serial_route(const std::string& device, const std::string& mode);

// The PowerShell programs (before encoding) and the POSIX command lines.
std::string ps_serial_reader(const std::string& device, int baudrate);
std::string ps_serial_writer(const std::string& device, const std::string& data, int baudrate,
                             bool newline);
extern const char* const kPsListPorts;
extern const char* const kPosixListPorts;
std::string posix_serial_reader(const std::string& device, int baudrate, bool configure);
std::string posix_serial_writer(const std::string& device, const std::string& data, bool newline);

// The complete command sent for a stream or a write.
std::string serial_stream_command(const std::string& device, int baudrate, const std::string& mode,
                                  bool configure);
std::string serial_write_command(const std::string& device, const std::string& data, int baudrate,
                                 const std::string& mode, bool newline);

// Output of the Windows probe ("COM6|USB Serial Device (COM6)" lines) and of
// the POSIX probe (one device per line).
std::vector<SerialPortInfo> parse_windows_ports(const std::string& output);
std::vector<SerialPortInfo> parse_posix_ports(const std::string& output);

}  // namespace corvane::detail
