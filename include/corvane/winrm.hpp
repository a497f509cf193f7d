#pragma once
// Switching the SSH server of a Windows host on over WinRM.
//
//   auto r = corvane::enable_openssh_via_winrm("10.0.0.7", "alice", Secret("pw"),
//                                             {.domain = "CORP", .ssh_port = 22});
//   // r.status == "Running"

#include <functional>
#include <optional>
#include <string>

#include "corvane/errors.hpp"
#include "corvane/secret.hpp"

namespace corvane {

struct WinRMBootstrapResult {
  bool ok = false;
  std::string status;       // the sshd service state, as Windows names it
  std::string stdout_text;  // the script's whole output, decoded and trimmed
  std::string stderr_text;  // the WinRM error output, decoded and trimmed
};

struct WinRMOptions {
  std::optional<std::string> domain;
  int winrm_port = 5985;
  bool use_ssl = false;
  // "ntlm" (the default; also "negotiate") or "basic" (HTTPS only).
  std::string transport = "ntlm";
  // PEM file of the CA that signed the host's HTTPS certificate; the system's
  // trusted CAs when absent. The certificate is always verified.
  std::optional<std::string> ca_file;
  int ssh_port = 22;
  bool set_powershell_default = false;
  std::function<void(const std::string&)> log;
  // Per-request limits of the WinRM client: opening the connection, and
  // waiting for one reply (the host answers every poll within 20 seconds).
  double connect_timeout = 15.0;
  double read_timeout = 60.0;
};

// Whether this build has a WinRM client.
bool winrm_available();

// Raises WinRMError when the SSH server cannot be switched on.
WinRMBootstrapResult enable_openssh_via_winrm(const std::string& host, const std::string& username,
                                              const Secret& password, WinRMOptions options = {});

namespace detail {
// The PowerShell script sent to the host.
std::string openssh_enable_script(int ssh_port, bool set_powershell_default);
// Steps 8-13 of a bootstrap: judges the script's exit code and output.
WinRMBootstrapResult evaluate_bootstrap(const std::string& host, int exit_code,
                                        const std::string& stdout_bytes,
                                        const std::string& stderr_bytes,
                                        const std::function<void(const std::string&)>& log);
}  // namespace detail

}  // namespace corvane
