#pragma once
// Desktop integration: the OpenSSH Server setup launcher, the documentation,
// Remote Desktop and shortcuts. The Windows launchers answer false elsewhere.

#include <optional>
#include <string>
#include <vector>

namespace corvane {

// Where the documentation lives; the desktop application opens the same URL.
extern const char* const DOCS_URL;

// The folder holding README.md, assets/, setup_openssh_server.ps1 and openssh/:
// beside the program on Windows, PREFIX/share/corvane when installed, the build
// tree's staged copy when run from there; CORVANE_PACKAGE_DIR overrides all.
std::string package_dir();
std::string _setup_script_path();
std::string _gui_exe_path();
std::string _icon_path();

bool launch_setup_server(bool install_toolkit = false, int port = 22);
// Console entry corvane-setup; also the command line's setup-server.
int setup_server_main(std::optional<std::vector<std::string>> args = std::nullopt);
// Console entry corvane-docs.
int open_docs(std::optional<std::vector<std::string>> args = std::nullopt);
bool launch_rdp(const std::string& host, std::optional<std::string> user = std::nullopt,
                std::optional<std::string> domain = std::nullopt, std::optional<std::string> password = std::nullopt);
bool create_desktop_shortcut(const std::string& name = "Corvane");
bool ensure_shortcuts(const std::string& name = "Corvane");
// Console entry corvane-shortcut.
int create_shortcut(std::optional<std::vector<std::string>> args = std::nullopt);

}  // namespace corvane
