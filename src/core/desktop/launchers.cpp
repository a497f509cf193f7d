// The desktop launchers: OpenSSH Server setup, documentation, Remote
// Desktop and shortcuts. Outside Windows they answer false or an error status.

#include <iostream>

#include "corvane/desktop.hpp"
#include "corvane/text.hpp"
#include "desktop/internal.hpp"

#ifdef _WIN32
// windows.h first: wincred.h builds on its types.
#include "win32.hpp"

#include <wincred.h>
#endif

namespace fs = std::filesystem;

namespace corvane {

using namespace desktop_detail;

namespace {

// An empty path counts as missing. The error_code overload stops fs::exists from throwing, so an
// unreadable path also gives false.
bool file_exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(to_path(path), ec);
}

}  // namespace

bool launch_setup_server(bool install_toolkit, int port) {
#ifndef _WIN32
  (void)install_toolkit;
  (void)port;
  return false;
#else
  try {
    // The script runs from a copy in a fixed folder under the temp directory. stage_setup_files
    // replaces any earlier copy there, so repeated launches reuse the same folder.
    auto staging = fs::temp_directory_path() / "corvane-sshd-setup";
    auto staged = stage_setup_files(_setup_script_path(), path_text(staging));
    // The call returns without waiting, so true means only that the process started. Any staging
    // or start failure throws, and the catch below turns it into false.
    start_detached(setup_launch_command(staged, port, install_toolkit));
    return true;
  } catch (const std::exception&) {
    return false;
  }
#endif
}

int setup_server_main(std::optional<std::vector<std::string>> args) {
#ifndef _WIN32
  (void)args;
  std::cerr << "corvane-setup only runs on Windows (it sets up OpenSSH Server)." << std::endl;
  return 2;
#else
  auto script = _setup_script_path();
  if (!file_exists(script)) {
    std::cerr << "Bundled setup script not found: " << script << std::endl;
    return 1;
  }
  std::cout << "Launching OpenSSH Server setup (will prompt for Administrator)..." << std::endl;
  // Arguments passed in explicitly win. Without them, this process's own arguments after the
  // program name are forwarded. The return value is the child's exit status.
  return run_and_wait(setup_run_command(script, args ? *args : process_arguments()));
#endif
}

int open_docs(std::optional<std::vector<std::string>>) {
  auto url = docs_url();
  bool opened = false;
  // An exception from open_in_browser counts the same as a reported failure, so the README
  // fallback below still runs.
  try {
    opened = open_in_browser(url);
  } catch (const std::exception&) {
    opened = false;
  }
  if (opened) {
    std::cout << "Opened docs: " << url << std::endl;
    return 0;
  }
  // This fallback is the README.md in the package folder; package_dir() can be overridden through
  // its environment variable.
  auto readme = path_text(to_path(package_dir()) / "README.md");
  if (file_exists(readme)) {
    try {
      // The result of this call is not checked, so the message below is printed whenever the file
      // exists.
      open_in_browser("file://" + readme);
    } catch (const std::exception&) {
    }
    std::cout << "Opened bundled README: " << readme << std::endl;
  } else {
    std::cout << "Docs: " << url << std::endl;
  }
  // The status is 0 on every path, whichever way the docs were shown.
  return 0;
}

bool launch_rdp(const std::string& host, std::optional<std::string> user, std::optional<std::string> domain,
                std::optional<std::string> password) {
#ifndef _WIN32
  (void)host, (void)user, (void)domain, (void)password;
  return false;
#else
  // An empty host gives false before any credential is written or any process is started.
  if (host.empty()) return false;
  try {
    // The client picks this credential up for the host; it lasts until the
    // user logs off, and the password never reaches a command line.
    if (user && !user->empty() && password && !password->empty())
      win32::write_generic_credential("TERMSRV/" + host, rdp_account(*user, domain), *password,
                                      CRED_PERSIST_SESSION);
    // Only the host goes on the command line. A credential is stored beforehand only when both
    // user and password are non-empty.
    start_detached({"mstsc", "/v:" + host});
    return true;
  } catch (const std::exception&) {
    return false;
  }
#endif
}

bool create_desktop_shortcut(const std::string& name) {
#ifndef _WIN32
  (void)name;
  return false;
#else
  try {
    auto launcher = shortcut_launcher(_gui_exe_path(), running_executable());
    // An empty target means shortcut_launcher found nothing to start.
    if (launcher.target.empty()) return false;
    auto icon = _icon_path();
    auto program = shortcut_program(name, launcher.target, launcher.arguments, launcher.working_dir,
                                    file_exists(icon) ? icon : std::string());
    std::string output;
    // The PowerShell program runs windowless with a 30-second limit. A timeout gives an empty
    // optional, and that gives false, as does any nonzero exit status.
    auto status = run_with_limit({"powershell", "-NoProfile", "-Command", program}, 30.0, output);
    return status && *status == 0;
  } catch (const std::exception&) {
    return false;
  }
#endif
}

bool ensure_shortcuts(const std::string& name) {
#ifndef _WIN32
  (void)name;
  return false;
#else
  try {
    auto file = name + ".lnk";
    // The two shortcut files checked are the Desktop folder under home_dir() and the Programs
    // folder under APPDATA. When APPDATA is unset, the second path is relative.
    auto desktop = to_path(home_dir()) / "Desktop" / to_path(file);
    auto start_menu = to_path(env_text("APPDATA").value_or("")) / "Microsoft" / "Windows" / "Start Menu" /
                      "Programs" / to_path(file);
    // Creation is skipped only when both files exist. An exception while checking falls through to
    // creating them.
    if (fs::exists(desktop) && fs::exists(start_menu)) return true;
  } catch (const std::exception&) {
  }
  return create_desktop_shortcut(name);
#endif
}

int create_shortcut(std::optional<std::vector<std::string>>) {
#ifndef _WIN32
  std::cerr << "Shortcut creation is Windows-only." << std::endl;
  // This is the same status 2 that setup_server_main returns off Windows.
  return 2;
#else
  // No name is passed, so the name comes from the declaration's default argument.
  if (create_desktop_shortcut()) {
    std::cout << "Created 'Corvane' shortcuts on your Desktop and Start Menu." << std::endl;
    return 0;
  }
  std::cerr << "Could not create the shortcut." << std::endl;
  return 1;
#endif
}

}  // namespace corvane
