// enable_openssh_via_winrm: log in over WinRM, run the OpenSSH-enable script,
// judge its output.

#include <sstream>

#include "corvane/winrm.hpp"
#include "encoding.hpp"
#include "winrm/shell.hpp"
#include "winrm/transport.hpp"

namespace corvane {
namespace {

// Strips the six whitespace characters from both ends; all-whitespace input gives an empty string.
std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// rfind from position 0 can only match at the start, so this is a prefix test.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
  // Counts only bytes that are not UTF-8 continuation bytes and stops at the start of character
  // n+1, so a cut never splits a sequence; "héllo" with n=2 stops at byte 3 and gives "hé".
  std::size_t count = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) break;
      ++count;
    }
  }
  return s.substr(0, i);
}

}  // namespace

bool winrm_available() { return true; }

namespace detail {

std::string openssh_enable_script(int ssh_port, bool set_powershell_default) {
  // When false the line is empty and the script holds a blank line there.
  std::string shell_line =
      set_powershell_default
          ? "New-ItemProperty -Path 'HKLM:\\SOFTWARE\\OpenSSH' -Name DefaultShell -Value "
            "'C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe' -PropertyType "
            "String -Force | Out-Null"
          : "";
  // ErrorActionPreference Stop makes a failing cmdlet jump to the catch, so a failure inside the
  // try is printed as an ERROR: line, and success prints a STATUS: line; evaluate_bootstrap looks
  // for both. The firewall rule is created only when no rule of that name exists, so an existing
  // rule keeps its port.
  return "\n"
         "$ErrorActionPreference = 'Stop'\n"
         "$ProgressPreference = 'SilentlyContinue'\n"
         "try {\n"
         "    $cap = Get-WindowsCapability -Online | Where-Object { $_.Name -like 'OpenSSH.Server*' }\n"
         "    if ($cap -and $cap.State -ne 'Installed') {\n"
         "        Add-WindowsCapability -Online -Name $cap.Name | Out-Null\n"
         "    }\n"
         "    Set-Service -Name sshd -StartupType Automatic\n"
         "    Start-Service sshd\n"
         "    if (-not (Get-NetFirewallRule -Name 'OpenSSH-Server-In-TCP' -ErrorAction SilentlyContinue)) {\n"
         "        New-NetFirewallRule -Name 'OpenSSH-Server-In-TCP' -DisplayName 'OpenSSH Server (sshd)' `\n"
         "            -Enabled True -Direction Inbound -Protocol TCP -Action Allow -LocalPort " +
         std::to_string(ssh_port) +
         " | Out-Null\n"
         "    }\n"
         "    " + shell_line + "\n"
         "    'STATUS:' + (Get-Service sshd).Status\n"
         "} catch {\n"
         "    'ERROR:' + $_.Exception.Message\n"
         "}\n";
}

WinRMBootstrapResult evaluate_bootstrap(const std::string& host, int exit_code,
                                        const std::string& stdout_bytes,
                                        const std::string& stderr_bytes,
                                        const std::function<void(const std::string&)>& log) {
  std::string out = trim(detail::decode(stdout_bytes, "utf-8"));
  std::string err = trim(detail::decode(stderr_bytes, "utf-8"));
  // Success needs exit code 0, a STATUS: marker and no ERROR: marker anywhere in stdout; find
  // matches markers inside lines, the loop below only at line starts.
  bool ok = exit_code == 0 && out.find("STATUS:") != std::string::npos &&
            out.find("ERROR:") == std::string::npos;
  std::string status;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (starts_with(line, "STATUS:")) {
      // A later STATUS: line replaces an earlier one; "STATUS:Running" gives "Running".
      status = trim(line.substr(line.find(':') + 1));
    } else if (starts_with(line, "ERROR:")) {
      // ERROR: lines are added to the stderr text so the exception carries the script's own
      // message.
      err = trim(err.empty() ? line : err + "\n" + line);
      ok = false;
    }
  }
  // Logged before any throw, so a failure is recorded even when the caller only catches the
  // exception.
  if (log)
    log(std::string("WinRM bootstrap ") + (ok ? "OK" : "FAILED") + " (sshd status: " +
        (status.empty() ? "n/a" : status) + ")");
  if (!ok)
    throw WinRMError("OpenSSH Server enable on " + host + " did not succeed. stdout: " +
                     first_chars(out, 400) + " stderr: " + first_chars(err, 400) +
                     " (is the account a local admin? is the OpenSSH.Server capability "
                     "source/Windows Update reachable?)");
  return WinRMBootstrapResult{.ok = true, .status = status, .stdout_text = out, .stderr_text = err};
}

}  // namespace detail

WinRMBootstrapResult enable_openssh_via_winrm(const std::string& host, const std::string& username,
                                              const Secret& password, WinRMOptions o) {
  // An absent secret becomes an empty password; plain is also what log masks out of every message.
  std::string plain = password.reveal().value_or("");
  std::string domain = o.domain.value_or("");
  std::string login = domain.empty() ? username : domain + "\\" + username;
  std::string endpoint = std::string(o.use_ssl ? "https" : "http") + "://" + host + ":" +
                         std::to_string(o.winrm_port) + "/wsman";
  auto log = [&](const std::string& message) {
    if (o.log) o.log(mask(message, std::vector<MaskItem>{plain}));
  };
  log("WinRM -> " + endpoint + " as " + login + " (transport=" + o.transport + ")");

  detail::winrm::RunResult run;
  try {
    detail::winrm::Transport transport({.endpoint = endpoint,
                                        .user = username,
                                        .domain = domain,
                                        .password = plain,
                                        .transport = o.transport,
                                        .ca_file = o.ca_file,
                                        .connect_timeout = o.connect_timeout,
                                        .read_timeout = o.read_timeout});
    run = detail::winrm::run_powershell(
        transport, endpoint, detail::openssh_enable_script(o.ssh_port, o.set_powershell_default));
  } catch (const detail::winrm::SoapFault& f) {
    std::string reason = detail::winrm::xml_text(f.body, "Message");
    if (reason.empty()) reason = detail::winrm::xml_text(f.body, "Text");
    // A WinRM fault is reported by its Message element, else its Text, with the original exception
    // attached as the cause.
    throw WinRMError("WinRM connection/exec to " + host + " failed: WinRM fault: " +
                         (reason.empty() ? std::string("(no reason given)") : trim(reason)),
                     std::current_exception());
  } catch (const std::exception& e) {
    throw WinRMError("WinRM connection/exec to " + host + " failed: " + e.what(),
                     std::current_exception());
  }
  // Evaluation runs outside the try, so its WinRMError reaches the caller without being wrapped
  // again.
  return detail::evaluate_bootstrap(host, run.exit_code, run.stdout_bytes, run.stderr_bytes, log);
}

}  // namespace corvane
