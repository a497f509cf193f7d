// The command texts of the remote serial operations, and the parsing of the
// port probes' output. The Windows route cannot run here: its encoded
// PowerShell is decoded back and compared with the program text.

#include <gtest/gtest.h>

#include "ssh/remote_serial.hpp"

using namespace corvane;
using namespace corvane::detail;

namespace {

// Decodes standard base64 by shifting six bits per digit into value and emitting a byte whenever
// eight or more bits are pending, stopping at the first '='. For example, "QQ==": the first 'Q'
// (16) leaves 6 bits; the second gives 16<<6|16 = 1040 with 12 bits, so bits drops to 4 and
// (1040>>4)&0xFF = 65, which is 'A'.
std::string base64_decode(const std::string& in) {
  static const std::string digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    value = (value << 6) | static_cast<unsigned>(digits.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

// UTF-16LE to UTF-8, for the basic plane (all these programs need).
std::string utf16le_to_utf8(const std::string& in) {
  std::string out;
  for (std::size_t i = 0; i + 1 < in.size(); i += 2) {
    unsigned u = static_cast<unsigned char>(in[i]) | (static_cast<unsigned char>(in[i + 1]) << 8);
    if (u < 0x80) out += static_cast<char>(u);
    else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

// The program inside "powershell -NoProfile -EncodedCommand <base64>".
std::string decoded_program(const std::string& command) {
  const std::string prefix = "powershell -NoProfile -EncodedCommand ";
  // EXPECT rather than ASSERT, so a wrong prefix is reported and decoding still goes on with the
  // remainder.
  EXPECT_EQ(command.rfind(prefix, 0), 0u) << command;
  std::string encoded = command.substr(prefix.size());
  // The encoded part must hold none of space, quotes, '$' or backtick, so the remote shell passes
  // it through untouched.
  EXPECT_EQ(encoded.find_first_of(" '\"$`"), std::string::npos) << "not plain base64";
  return utf16le_to_utf8(base64_decode(encoded));
}

}  // namespace

// "auto" picks windows for COM names in any letter case, while "CO" is too short to count. An
// explicit "windows" wins even for a /dev path, and "linux" or an unknown mode such as "other"
// gives linux.
TEST(SerialCommands, RouteChoice) {
  struct Case {
    std::string device, mode, route;
  } cases[] = {{"COM12", "auto", "windows"},  {"com3", "auto", "windows"},
               {"/dev/ttyUSB0", "auto", "linux"}, {"/dev/ser1", "auto", "linux"},
               {"/dev/ttyS0", "windows", "windows"}, {"COM4", "linux", "linux"},
               {"COM4", "other", "linux"},    {"CO", "auto", "linux"}};
  for (const auto& c : cases)
    EXPECT_EQ(serial_route(c.device, c.mode), c.route) << c.device << " " << c.mode;
}

// Strings made only of the listed safe characters stay bare, and the empty string becomes ''.
// Anything else is wrapped in single quotes, with each inner quote closed, emitted as "'" and
// reopened. Non-ASCII text such as "café" is quoted.
TEST(SerialCommands, PosixQuoting) {
  struct Case {
    std::string in, out;
  } cases[] = {{"/dev/ttyUSB0", "/dev/ttyUSB0"},
               {"a-Z_0@%+=:,./", "a-Z_0@%+=:,./"},
               {"", "''"},
               {"my port", "'my port'"},
               {"it's", "'it'\"'\"'s'"},
               {"$(reboot)`id`", "'$(reboot)`id`'"},
               {"caf\u00e9", "'caf\u00e9'"}};
  for (const auto& c : cases) EXPECT_EQ(posix_quote(c.in), c.out) << c.in;
}

TEST(SerialCommands, LinuxRouteCommandLines) {
  // With the last flag true, stty first sets the baud and raw, no-echo mode before cat reads, both
  // with stderr discarded. With false only cat runs, and a device with a space is quoted.
  EXPECT_EQ(serial_stream_command("/dev/ttyUSB0", 115200, "auto", true),
            "stty -F /dev/ttyUSB0 115200 raw -echo -echoe -echok 2>/dev/null; cat /dev/ttyUSB0 2>/dev/null");
  EXPECT_EQ(serial_stream_command("/dev/my port", 9600, "linux", false), "cat '/dev/my port' 2>/dev/null");
  // A true flag puts a newline inside the quoted payload, and printf %s prints it verbatim. With
  // false, a safe payload like AT stays unquoted.
  EXPECT_EQ(serial_write_command("/dev/ttyS0", "it's", 9600, "auto", true),
            "printf %s 'it'\"'\"'s\n' > /dev/ttyS0");
  EXPECT_EQ(serial_write_command("/dev/ttyS0", "AT", 9600, "auto", false), "printf %s AT > /dev/ttyS0");
}

// The stream program sets the console to UTF-8 and polls BytesToRead, writing and flushing
// whatever arrived and sleeping 30 ms when nothing is waiting.
TEST(SerialCommands, WindowsProgramsAreSentEncoded) {
  EXPECT_EQ(decoded_program(serial_stream_command("COM3", 57600, "auto", true)),
            "$ErrorActionPreference='SilentlyContinue';[Console]::OutputEncoding=[System.Text."
            "Encoding]::UTF8;$p=New-Object System.IO.Ports.SerialPort 'COM3',57600,'None',8,'One';"
            "$p.Encoding=[System.Text.Encoding]::UTF8;$p.Open();while($true){if($p.BytesToRead "
            "-gt 0){$s=$p.ReadExisting();[Console]::Out.Write($s);[Console]::Out.Flush()}else{"
            "Start-Sleep -Milliseconds 30}}");
  // Quotes in the device and the payload are doubled inside the literals;
  // nothing else in them means anything to PowerShell inside single quotes.
  EXPECT_EQ(decoded_program(serial_write_command("my'port", "it's $(x) `y` \u00e9", 9600, "windows", true)),
            "$p=New-Object System.IO.Ports.SerialPort 'my''port',9600,'None',8,'One';$p.Open();"
            "$p.WriteLine('it''s $(x) `y` \u00e9');Start-Sleep -Milliseconds 200;$p.Close()");
  // With false the program uses Write instead of WriteLine. The device keeps its letter case and
  // the baud is passed through.
  EXPECT_EQ(decoded_program(serial_write_command("com7", "AT", 115200, "auto", false)),
            "$p=New-Object System.IO.Ports.SerialPort 'com7',115200,'None',8,'One';$p.Open();"
            "$p.Write('AT');Start-Sleep -Milliseconds 200;$p.Close()");
  // The port list script is compared as plain text. It prints "COMn|name" lines for PnP entries
  // first, then adds remaining port names mapped to themselves.
  EXPECT_EQ(std::string(kPsListPorts),
            "$ErrorActionPreference='SilentlyContinue';$d=[ordered]@{};Get-CimInstance "
            "Win32_PnPEntity | Where-Object { $_.Name -match '\\((COM\\d+)\\)' } | ForEach-Object "
            "{ if ($_.Name -match '\\((COM\\d+)\\)') { $d[$matches[1]] = $_.Name } };foreach ($p in "
            "[System.IO.Ports.SerialPort]::GetPortNames()) { if (-not $d.Contains($p)) { $d[$p] = "
            "$p } };$d.GetEnumerator() | ForEach-Object { \"$($_.Key)|$($_.Value)\" }");
}

// Each line splits at its first '|' and both parts are trimmed. Lines that are blank or have an
// empty port are skipped, and a blank or missing description falls back to the port name.
TEST(SerialCommands, ProbeOutputParsing) {
  auto windows = parse_windows_ports(
      "COM6|USB Serial Device (COM6)\r\n"
      "  COM9|  \r\n"
      "\r\n"
      "|orphan\r\n"
      "COM1 | Port | with bar\r\n"
      "COM10");
  std::vector<SerialPortInfo> expected{{"COM6", "USB Serial Device (COM6)", ""},
                                       {"COM9", "COM9", ""},
                                       {"COM1", "Port | with bar", ""},
                                       {"COM10", "COM10", ""}};
  EXPECT_EQ(windows, expected);
  // Each trimmed, non-empty line serves as both the port and its description.
  auto posix = parse_posix_ports("/dev/ttyUSB0\n\n  /dev/ttyS0  \n");
  EXPECT_EQ(posix, (std::vector<SerialPortInfo>{{"/dev/ttyUSB0", "/dev/ttyUSB0", ""},
                                                {"/dev/ttyS0", "/dev/ttyS0", ""}}));
}
