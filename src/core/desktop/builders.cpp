// The launchers' texts, command lines and file staging: plain functions of
// their inputs, the same on every system.

#include <cstdlib>

#include "desktop/internal.hpp"

namespace fs = std::filesystem;

namespace corvane::desktop_detail {

// Builds the path from UTF-8 bytes through char8_t, so non-ASCII names survive on Windows, where
// the narrow-string constructor uses the active code page.
fs::path to_path(const std::string& utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string path_text(const fs::path& p) {
  auto u8 = p.u8string();
  return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
}

// For an executable inside a folder named bin, "/opt/corvane/bin/corvane" gives
// "/opt/corvane/share/corvane". Otherwise, including for an empty executable, it returns staged.
std::string installed_package_dir(const std::string& executable, const std::string& staged) {
  if (!executable.empty()) {
    auto folder = to_path(executable).parent_path();
    if (folder.filename() == "bin") return path_text(folder.parent_path() / "share" / "corvane");
  }
  return staged;
}

// Produces a PowerShell script that saves the same shortcut on the Desktop and in the Programs
// menu, skipping folders that do not exist. Every value goes through ps_quote inside single
// quotes, and the Arguments and IconLocation lines are left out when empty.
std::string shortcut_program(const std::string& name, const std::string& target, const std::string& arguments,
                             const std::string& working_dir, const std::string& icon) {
  std::string p;
  p += "$ws = New-Object -ComObject WScript.Shell;\n";
  p += "$dirs = @([Environment]::GetFolderPath('Desktop'), [Environment]::GetFolderPath('Programs'));\n";
  p += "foreach ($d in $dirs) {\n";
  p += "  if (-not (Test-Path $d)) { continue }\n";
  p += "  $p = [IO.Path]::Combine($d, '" + ps_quote(name) + ".lnk');\n";
  p += "  $lnk = $ws.CreateShortcut($p);\n";
  p += "  $lnk.TargetPath = '" + ps_quote(target) + "';\n";
  if (!arguments.empty()) p += "  $lnk.Arguments = '" + ps_quote(arguments) + "';\n";
  p += "  $lnk.WorkingDirectory = '" + ps_quote(working_dir) + "';\n";
  if (!icon.empty()) p += "  $lnk.IconLocation = '" + ps_quote(icon) + ",0';\n";
  p += "  $lnk.Description = 'Corvane - SSH / Serial / SFTP toolkit';\n";
  p += "  $lnk.Save();\n";
  p += "}";
  return p;
}

namespace {

std::vector<std::string> powershell_file(const std::string& script) {
  return {"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script};
}

}  // namespace

// For example, port 2222 with install_toolkit gives: powershell -NoProfile -ExecutionPolicy Bypass
// -File script -Port 2222 -InstallToolkit.
std::vector<std::string> setup_launch_command(const std::string& script, int port, bool install_toolkit) {
  auto argv = powershell_file(script);
  argv.push_back("-Port");
  argv.push_back(std::to_string(port));
  if (install_toolkit) argv.push_back("-InstallToolkit");
  return argv;
}

std::vector<std::string> setup_run_command(const std::string& script, const std::vector<std::string>& args) {
  auto argv = powershell_file(script);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string windows_quote(std::string_view arg) {
  // An argument with no whitespace or double quote is returned as is. An empty argument becomes ""
  // so it still counts as one argument.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count double only before a quote, the added closing one included.
    if (c == '"') out.append(backslashes * 2 + 1, '\\');
    else out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

// Arguments are joined with single spaces, each quoted only when windows_quote needs it.
std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line += ' ';
    line += windows_quote(a);
  }
  return line;
}

// User alice with domain CORP gives CORP\alice; an empty or absent domain gives just alice.
std::string rdp_account(const std::string& user, const std::optional<std::string>& domain) {
  return domain && !domain->empty() ? *domain + "\\" + user : user;
}

// Picks the given GUI executable if it is a regular file. Failing that, it tries a companion GUI
// binary next to the running executable, the windowless one first. Last, it falls back to the
// running executable with the gui argument. The working folder is the chosen program's own folder.
Launcher shortcut_launcher(const std::string& gui_exe, const std::string& running_exe) {
  std::error_code ec;
  // Errors from is_regular_file go into ec and count as not found.
  if (!gui_exe.empty() && fs::is_regular_file(to_path(gui_exe), ec))
    return {gui_exe, "", path_text(to_path(gui_exe).parent_path())};
  auto folder = to_path(running_exe).parent_path();
#ifdef _WIN32
  const char* companions[] = {"corvane-guiw.exe", "corvane-gui.exe"};
#else
  const char* companions[] = {"corvane-guiw", "corvane-gui"};
#endif
  for (const char* companion : companions) {
    auto candidate = folder / companion;
    if (!running_exe.empty() && fs::is_regular_file(candidate, ec)) return {path_text(candidate), "", path_text(folder)};
  }
  return {running_exe, "gui", path_text(folder)};
}

// Copies the script into staging as setup_openssh_server.ps1 with the source's modification time.
// It then replaces any staged openssh folder with a fresh copy of the one beside the script and
// returns the staged script path. Copy failures throw; only the permission change and the old
// folder removal ignore errors.
std::string stage_setup_files(const std::string& script, const std::string& staging) {
  auto source = to_path(script);
  auto folder = to_path(staging);
  fs::create_directories(folder);
  auto staged = folder / "setup_openssh_server.ps1";
  std::error_code ignored;
  // A copy of a read-only original is read-only too; the next launch replaces it.
  if (fs::exists(staged, ignored)) fs::permissions(staged, fs::perms::owner_write, fs::perm_options::add, ignored);
  fs::copy_file(source, staged, fs::copy_options::overwrite_existing);
  fs::last_write_time(staged, fs::last_write_time(source));

  auto archives = source.parent_path() / "openssh";
  if (fs::is_directory(archives)) {
    fs::remove_all(folder / "openssh", ignored);
    fs::copy(archives, folder / "openssh", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  return path_text(staged);
}

}  // namespace corvane::desktop_detail
