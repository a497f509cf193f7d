#pragma once
// The WinRM remote shell: create a shell, run one command, collect its output
// until it is done, signal and delete the shell.

#include <string>

#include "winrm/transport.hpp"

namespace corvane::detail::winrm {

struct RunResult {
  int exit_code = -1;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// The value of the first element named `local` (any namespace prefix), or empty.
std::string xml_text(const std::string& xml, const std::string& local);

// Runs `script` as "powershell -NoProfile -EncodedCommand ..." on the host.
// Throws TransportError (SoapFault for a fault reply) on any failure.
RunResult run_powershell(Transport& transport, const std::string& endpoint,
                         const std::string& script);

}  // namespace corvane::detail::winrm
