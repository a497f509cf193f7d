#pragma once
// The pieces behind the desktop launchers. The text builders and the staging
// are the same on every system, so they are tested where the tests run; the
// process layer is Windows only except for opening a URL.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quoting.hpp"

namespace corvane::desktop_detail {

// ---- paths and environment -------------------------------------------------

std::filesystem::path to_path(const std::string& utf8);
std::string path_text(const std::filesystem::path& p);
// A non-empty environment variable, as UTF-8.
std::optional<std::string> env_text(const char* name);
// The running program's own file; empty when it cannot be learnt.
std::string running_executable();
// Off Windows: PREFIX/share/corvane for a program in PREFIX/bin, else `staged`.
std::string installed_package_dir(const std::string& executable, const std::string& staged);

// ---- text builders -----------------------------------------------------------

using detail::ps_quote;

// The PowerShell program that writes "{name}.lnk" into the Desktop and the
// Start menu's Programs folder. Empty `arguments` or `icon` leave their line out.
std::string shortcut_program(const std::string& name, const std::string& target, const std::string& arguments,
                             const std::string& working_dir, const std::string& icon);

// powershell ... -File {script} -Port {port} [-InstallToolkit]
std::vector<std::string> setup_launch_command(const std::string& script, int port, bool install_toolkit);
// powershell ... -File {script} {args...}
std::vector<std::string> setup_run_command(const std::string& script, const std::vector<std::string>& args);

// One argument quoted so that CommandLineToArgvW and the C runtime give it back
// unchanged; the command line is the quoted arguments joined by spaces.
std::string windows_quote(std::string_view arg);
std::string windows_command_line(const std::vector<std::string>& argv);

// "{domain}\{user}", or the user alone without a domain.
std::string rdp_account(const std::string& user, const std::optional<std::string>& domain);

// What a shortcut starts: the prebuilt desktop executable when it exists, else
// the windowless companion beside the running program, else the running
// program itself with the argument that opens the desktop application.
struct Launcher {
  std::string target;
  std::string arguments;
  std::string working_dir;
};
Launcher shortcut_launcher(const std::string& gui_exe, const std::string& running_exe);

// Copies the setup script (and its "openssh" folder when present beside it)
// into `staging`, replacing an earlier copy; returns the staged script.
std::string stage_setup_files(const std::string& script, const std::string& staging);

// ---- processes -------------------------------------------------------------

// Opens a URL in the default browser; true when the system reports success.
bool open_in_browser(const std::string& url);

#ifdef _WIN32
// Starts argv detached from our console without waiting; throws on failure.
void start_detached(const std::vector<std::string>& argv);
// Runs argv on our console and returns its exit status; throws when it cannot start.
int run_and_wait(const std::vector<std::string>& argv);
// Runs argv without a window, collecting its output; absent when it ran past
// `seconds` (it is then ended). Throws when it cannot start.
std::optional<int> run_with_limit(const std::vector<std::string>& argv, double seconds, std::string& output);
// This process's arguments after the program name, as UTF-8.
std::vector<std::string> process_arguments();
#endif

}  // namespace corvane::desktop_detail
