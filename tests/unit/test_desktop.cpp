// Desktop integration: the shortcut program, the setup command lines, Windows
// argument quoting, file staging and the package folder, and what the
// launchers answer off Windows.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "corvane/desktop.hpp"
#include "desktop/internal.hpp"

namespace fs = std::filesystem;
using namespace corvane::desktop_detail;

namespace {

// Splits on \n and keeps a final line without a newline. Empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : lines_of(text))
    if (l == line) return true;
  return false;
}

// Creates missing parent folders, then writes content in binary mode.
void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "corvane-desktop-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // Adds back the owner's permissions first, so a file a test made read-only cannot stop removal.
  // Errors are ignored through ec.
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

// The script makes one shortcut in each of the Desktop and Programs folders, skips a missing
// folder, and adds icon index 0.
TEST(DesktopShortcut, ProgramWithEveryLine) {
  auto program = shortcut_program("Corvane", "C:\\Corvane\\bin\\corvane-gui.exe", "gui", "C:\\Corvane\\bin",
                                  "C:\\Corvane\\assets\\icon.ico");
  EXPECT_EQ(lines_of(program), (std::vector<std::string>{
                                   "$ws = New-Object -ComObject WScript.Shell;",
                                   "$dirs = @([Environment]::GetFolderPath('Desktop'), "
                                   "[Environment]::GetFolderPath('Programs'));",
                                   "foreach ($d in $dirs) {",
                                   "  if (-not (Test-Path $d)) { continue }",
                                   "  $p = [IO.Path]::Combine($d, 'Corvane.lnk');",
                                   "  $lnk = $ws.CreateShortcut($p);",
                                   "  $lnk.TargetPath = 'C:\\Corvane\\bin\\corvane-gui.exe';",
                                   "  $lnk.Arguments = 'gui';",
                                   "  $lnk.WorkingDirectory = 'C:\\Corvane\\bin';",
                                   "  $lnk.IconLocation = 'C:\\Corvane\\assets\\icon.ico,0';",
                                   "  $lnk.Description = 'Corvane - SSH / Serial / SFTP toolkit';",
                                   "  $lnk.Save();",
                                   "}",
                               }));
}

TEST(DesktopShortcut, OptionalLinesAndQuotedValues) {
  // Empty arguments and an empty icon leave out their two lines, giving 11 lines instead of 13.
  auto bare = shortcut_program("Corvane", "C:\\x.exe", "", "C:\\", "");
  EXPECT_EQ(bare.find("Arguments"), std::string::npos);
  EXPECT_EQ(bare.find("IconLocation"), std::string::npos);
  EXPECT_EQ(lines_of(bare).size(), 11u);

  // A value may not end the PowerShell string early: single quotes, the
  // typographic ones PowerShell also accepts included, are doubled.
  auto quoted = shortcut_program("Bob's \xE2\x80\x99tools", "C:\\O'Neil\\a.exe", "--x 'y'", "C:\\O'Neil",
                                 "C:\\O'Neil\\i.ico");
  EXPECT_TRUE(has_line(quoted, "  $p = [IO.Path]::Combine($d, 'Bob''s \xE2\x80\x99\xE2\x80\x99tools.lnk');"))
      << quoted;
  EXPECT_TRUE(has_line(quoted, "  $lnk.TargetPath = 'C:\\O''Neil\\a.exe';"));
  EXPECT_TRUE(has_line(quoted, "  $lnk.Arguments = '--x ''y''';"));
  EXPECT_TRUE(has_line(quoted, "  $lnk.WorkingDirectory = 'C:\\O''Neil';"));
  EXPECT_TRUE(has_line(quoted, "  $lnk.IconLocation = 'C:\\O''Neil\\i.ico,0';"));

  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},
               {"plain", "plain"},
               {"'", "''"},
               {"\xE2\x80\x98" "a" "\xE2\x80\x9B", "\xE2\x80\x98\xE2\x80\x98" "a" "\xE2\x80\x9B\xE2\x80\x9B"},
               {"\xE2\x80\x9C\"", "\xE2\x80\x9C\""},  // double quotes mean nothing in single-quoted strings
               {"\xE2\x80", "\xE2\x80"}};
  for (const auto& c : cases) EXPECT_EQ(ps_quote(c.in), c.out) << c.in;
}

// The packaged GUI executable is preferred, then a corvane-guiw beside the running program, and
// last the program itself with the "gui" argument. Each result uses its target's own folder as the
// working directory.
TEST(DesktopShortcut, LauncherPrefersTheDesktopExecutableThenTheCompanion) {
  TempDir dir;
  auto self = dir.path() / "tools" / "corvane-shortcut";
  write_file(self, "");
  auto gui = dir.path() / "bin" / "corvane-gui.exe";

  auto fallback = shortcut_launcher(gui.string(), self.string());
  EXPECT_EQ(fallback.target, self.string());
  EXPECT_EQ(fallback.arguments, "gui");
  EXPECT_EQ(fallback.working_dir, (dir.path() / "tools").string());

  write_file(dir.path() / "tools" / "corvane-guiw", "");
  auto companion = shortcut_launcher(gui.string(), self.string());
  EXPECT_EQ(companion.target, (dir.path() / "tools" / "corvane-guiw").string());
  EXPECT_EQ(companion.arguments, "");

  write_file(gui, "");
  auto packaged = shortcut_launcher(gui.string(), self.string());
  EXPECT_EQ(packaged.target, gui.string());
  EXPECT_EQ(packaged.arguments, "");
  EXPECT_EQ(packaged.working_dir, (dir.path() / "bin").string());
}

TEST(DesktopSetup, CommandLines) {
  using V = std::vector<std::string>;
  // Builds the PowerShell argument list. -InstallToolkit is added only when the flag is true.
  EXPECT_EQ(setup_launch_command("C:\\T\\s.ps1", 22, true),
            (V{"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", "C:\\T\\s.ps1", "-Port", "22",
               "-InstallToolkit"}));
  EXPECT_EQ(setup_launch_command("s.ps1", 2222, false),
            (V{"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", "s.ps1", "-Port", "2222"}));
  // corvane-setup hands its words on unchanged, even odd ones.
  EXPECT_EQ(setup_run_command("s.ps1", {"-Port", "x y", "--help"}),
            (V{"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", "s.ps1", "-Port", "x y", "--help"}));
}

// Quotes are added only for an empty argument or one with a space, tab, newline or double quote.
// Backslashes are doubled only before a quote, whether an inner one or the closing one.
TEST(DesktopSetup, WindowsArgumentQuoting) {
  struct Case {
    std::string arg, quoted;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"C:\\Program Files\\x.ps1", "\"C:\\Program Files\\x.ps1\""},
      {"C:\\dir\\", "C:\\dir\\"},                        // backslashes alone stay as they are
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},            // ...but double before the closing quote
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},                      // a\"b: the backslash doubles, the quote escapes
      {"line1\nline2", "\"line1\nline2\""},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_quote(c.arg), c.quoted) << c.arg;
  // windows_command_line joins the quoted arguments with single spaces.
  EXPECT_EQ(windows_command_line({"mstsc", "/v:host name"}), "mstsc \"/v:host name\"");
}

TEST(DesktopRdp, Account) {
  // A domain is prefixed with a backslash; an empty domain behaves like none.
  EXPECT_EQ(rdp_account("alice", std::nullopt), "alice");
  EXPECT_EQ(rdp_account("alice", std::string("CORP")), "CORP\\alice");
  EXPECT_EQ(rdp_account("alice", std::string()), "alice");
}

TEST(DesktopSetup, StagingCopiesTheScriptAndReplacesTheArchives) {
  TempDir dir;
  auto package = dir.path() / "package";
  auto staging = dir.path() / "tmp" / "corvane-sshd-setup";
  auto script = package / "setup_openssh_server.ps1";
  write_file(script, "param([int]$Port = 22)\n");
  // Backdated by 48 hours so the test can check that staging keeps the modification time.
  auto old_time = fs::last_write_time(script) - std::chrono::hours(48);
  fs::last_write_time(script, old_time);

  // Without an "openssh" folder the script is staged alone.
  auto staged = stage_setup_files(script.string(), staging.string());
  EXPECT_EQ(staged, (staging / "setup_openssh_server.ps1").string());
  EXPECT_EQ(read_file(staged), "param([int]$Port = 22)\n");
  EXPECT_EQ(fs::last_write_time(staged), old_time);
  EXPECT_FALSE(fs::exists(staging / "openssh"));

  write_file(package / "openssh" / "OpenSSH-Win64.zip", "old");
  write_file(package / "openssh" / "stale.txt", "x");
  // Once an openssh folder exists in the package, it is copied into staging as well.
  stage_setup_files(script.string(), staging.string());
  EXPECT_EQ(read_file(staging / "openssh" / "OpenSSH-Win64.zip"), "old");

  // The next launch replaces the staged archives with a fresh copy, and a
  // read-only staged script from an earlier copy does not stop it.
  fs::remove(package / "openssh" / "stale.txt");
  write_file(package / "openssh" / "OpenSSH-Win64.zip", "new");
  write_file(package / "openssh" / "OpenSSH-ARM64.zip", "arm");
  write_file(script, "param([int]$Port = 2222)\n");
  // A read-only staged script from an earlier run must still be overwritten.
  fs::permissions(staging / "setup_openssh_server.ps1", fs::perms::owner_read, fs::perm_options::replace);
  stage_setup_files(script.string(), staging.string());
  EXPECT_EQ(read_file(staged), "param([int]$Port = 2222)\n");
  EXPECT_EQ(read_file(staging / "openssh" / "OpenSSH-Win64.zip"), "new");
  EXPECT_EQ(read_file(staging / "openssh" / "OpenSSH-ARM64.zip"), "arm");
  // stale.txt is gone from the package, and the staged folder follows it, so the staged archives
  // are replaced rather than merged.
  EXPECT_FALSE(fs::exists(staging / "openssh" / "stale.txt"));

  EXPECT_ANY_THROW(stage_setup_files((package / "missing.ps1").string(), staging.string()));
}

TEST(DesktopPaths, PackageFolder) {
  // A program inside a bin folder maps to share/corvane beside that bin. Any other location, or an
  // empty path, gives the fallback.
  EXPECT_EQ(installed_package_dir("/opt/corvane/bin/corvane-docs", "/build/share/corvane"),
            "/opt/corvane/share/corvane");
  EXPECT_EQ(installed_package_dir("/build/src/cli/corvane-docs", "/build/share/corvane"), "/build/share/corvane");
  EXPECT_EQ(installed_package_dir("", "/build/share/corvane"), "/build/share/corvane");

  // The test program runs from the build tree, which holds the staged copy.
  EXPECT_TRUE(fs::exists(corvane::_setup_script_path())) << corvane::_setup_script_path();
  EXPECT_TRUE(fs::exists(corvane::_icon_path())) << corvane::_icon_path();
  EXPECT_TRUE(fs::exists(fs::path(corvane::package_dir()) / "README.md"));
  EXPECT_TRUE(fs::exists(fs::path(corvane::package_dir()) / "assets" / "icon.png"));

  ::setenv("CORVANE_PACKAGE_DIR", "/somewhere/corvane", 1);
  EXPECT_EQ(corvane::package_dir(), "/somewhere/corvane");
  EXPECT_EQ(corvane::_setup_script_path(), "/somewhere/corvane/setup_openssh_server.ps1");
  EXPECT_EQ(corvane::_gui_exe_path(), "/somewhere/corvane/bin/corvane-gui.exe");
  EXPECT_EQ(corvane::_icon_path(), "/somewhere/corvane/assets/icon.ico");
  ::unsetenv("CORVANE_PACKAGE_DIR");

  // docs_url returns DOCS_URL unless CORVANE_DOCS_URL is set.
  EXPECT_EQ(corvane::docs_url(), corvane::DOCS_URL);
  ::setenv("CORVANE_DOCS_URL", "http://127.0.0.1:9/docs", 1);
  EXPECT_EQ(corvane::docs_url(), "http://127.0.0.1:9/docs");
  ::unsetenv("CORVANE_DOCS_URL");
}

TEST(DesktopLaunchers, AnswerFalseOffWindows) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows runs the real launchers";
#else
  // Off Windows every launcher, whatever its arguments, reports failure by returning false.
  EXPECT_FALSE(corvane::launch_setup_server());
  EXPECT_FALSE(corvane::launch_setup_server(true, 2222));
  EXPECT_FALSE(corvane::launch_rdp("127.0.0.1"));
  EXPECT_FALSE(corvane::launch_rdp("127.0.0.1", "alice", "CORP", "secret"));
  EXPECT_FALSE(corvane::create_desktop_shortcut());
  EXPECT_FALSE(corvane::ensure_shortcuts("Corvane"));
#endif
}
