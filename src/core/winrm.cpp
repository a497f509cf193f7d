// WinRM bootstrap entry points. This build has no WinRM client yet: the
// functions answer as the optional feature's absence requires.

#include "corvane/winrm.hpp"

namespace corvane {

bool winrm_available() { return false; }

WinRMBootstrapResult enable_openssh_via_winrm(const std::string&, const std::string&,
                                              const Secret&, WinRMOptions) {
  throw WinRMError(
      "WinRM support is required to enable sshd over WinRM, but this Corvane build has no WinRM "
      "client. Install a Corvane build with the optional WinRM feature.");
}

}  // namespace corvane
