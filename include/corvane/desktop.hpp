#pragma once
// Desktop integration: the OpenSSH Server setup launcher, the documentation,
// Remote Desktop and shortcuts. The Windows launchers answer false elsewhere.

#include <optional>
#include <string>
#include <vector>

namespace corvane {

// Where the documentation lives; the desktop application opens the same URL.
extern const char* const DOCS_URL;
// DOCS_URL, or the URL in the environment variable CORVANE_DOCS_URL when set.
std::string docs_url();

// The folder holding README.md, assets/, setup_openssh_server.ps1 and openssh/:
// beside the program on Windows, PREFIX/share/corvane when installed, the build
// tree's staged copy when run from there; CORVANE_PACKAGE_DIR overrides all.
std::string package_dir();
std::string _setup_script_path();
std::string _gui_exe_path();
std::string _icon_path();

// Stages the setup script (and the OpenSSH archives) in the temporary folder's
// "corvane-sshd-setup" and starts it detached; true when it was started.
bool launch_setup_server(bool install_toolkit = false, int port = 22);
// Console entry corvane-setup; also the command line's setup-server. Runs the
// bundled script with `args` (absent: this process's arguments) and returns
// its exit status; throws when PowerShell cannot be started.
int setup_server_main(std::optional<std::vector<std::string>> args = std::nullopt);
// Console entry corvane-docs: opens docs_url() in the default browser, else
// the bundled README.md, else prints the URL. Always 0.
int open_docs(std::optional<std::vector<std::string>> args = std::nullopt);
// Starts mstsc for `host`; with a user and a password it first stores them as
// the credential "TERMSRV/{host}" (kept until the user logs off).
bool launch_rdp(const std::string& host, std::optional<std::string> user = std::nullopt,
                std::optional<std::string> domain = std::nullopt, std::optional<std::string> password = std::nullopt);
// Writes "{name}.lnk" on the Desktop and in the Start menu (30 s limit).
bool create_desktop_shortcut(const std::string& name = "Corvane");
// True at once when both shortcuts exist, else create_desktop_shortcut.
bool ensure_shortcuts(const std::string& name = "Corvane");
// Console entry corvane-shortcut.
int create_shortcut(std::optional<std::vector<std::string>> args = std::nullopt);

}  // namespace corvane
