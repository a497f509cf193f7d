#pragma once
// Switching the SSH server of a Windows host on over WinRM.

#include <functional>
#include <optional>
#include <string>

#include "corvane/errors.hpp"
#include "corvane/secret.hpp"

namespace corvane {

struct WinRMBootstrapResult {
  bool ok = false;
  std::string status;
  std::string stdout_text;
  std::string stderr_text;
};

struct WinRMOptions {
  std::optional<std::string> domain;
  int winrm_port = 5985;
  bool use_ssl = false;
  std::string transport = "ntlm";
  int ssh_port = 22;
  bool set_powershell_default = false;
  std::function<void(const std::string&)> log;
};

// Whether this build has a WinRM client.
bool winrm_available();

// Raises WinRMError when the SSH server cannot be switched on.
WinRMBootstrapResult enable_openssh_via_winrm(const std::string& host, const std::string& username,
                                              const Secret& password, WinRMOptions options = {});

}  // namespace corvane
