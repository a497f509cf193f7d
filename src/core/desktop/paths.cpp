// Where the toolkit's own files are, and the settings behind the launchers.

#include <cstdlib>

#include "corvane/desktop.hpp"
#include "desktop/internal.hpp"

#ifdef _WIN32
#include "win32.hpp"
#endif

namespace fs = std::filesystem;

namespace corvane {

const char* const DOCS_URL = "https://corvane.dev/docs";

// A set, non-empty CORVANE_DOCS_URL replaces the built-in URL.
std::string docs_url() { return desktop_detail::env_text("CORVANE_DOCS_URL").value_or(DOCS_URL); }

std::string package_dir() {
  using namespace desktop_detail;
  // CORVANE_PACKAGE_DIR wins on every system. Otherwise, on Windows the package folder is the
  // running executable's folder.
  if (auto overridden = env_text("CORVANE_PACKAGE_DIR")) return *overridden;
#ifdef _WIN32
  return path_text(to_path(running_executable()).parent_path());
#else
#ifndef CORVANE_STAGED_PACKAGE_DIR
// Without a build-time value the staged folder is empty. That empty string is what
// installed_package_dir returns when the program is not in a PREFIX/bin.
#define CORVANE_STAGED_PACKAGE_DIR ""
#endif
  return installed_package_dir(running_executable(), CORVANE_STAGED_PACKAGE_DIR);
#endif
}

std::string _setup_script_path() {
  return desktop_detail::path_text(desktop_detail::to_path(package_dir()) / "setup_openssh_server.ps1");
}

std::string _gui_exe_path() {
  return desktop_detail::path_text(desktop_detail::to_path(package_dir()) / "bin" / "corvane-gui.exe");
}

std::string _icon_path() {
  return desktop_detail::path_text(desktop_detail::to_path(package_dir()) / "assets" / "icon.ico");
}

namespace desktop_detail {

std::optional<std::string> env_text(const char* name) {
#ifdef _WIN32
  // The name is widened and the wide environment is read, so non-ASCII values come back as UTF-8.
  const wchar_t* value = ::_wgetenv(win32::widen(name).c_str());
  if (!value || !*value) return std::nullopt;
  return win32::narrow(value);
#else
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
#endif
}

std::string running_executable() {
#ifdef _WIN32
  std::wstring buffer(MAX_PATH, L'\0');
  // GetModuleFileNameW fills the whole buffer when the path is cut short. So n equal to the size
  // means the buffer is doubled and the call retried; a 300-character path retries at 520. A zero
  // result means failure and gives an empty string.
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return win32::narrow(std::wstring_view(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
#else
  std::error_code ec;
  // The executable comes from the /proc/self/exe link. If that link cannot be read, the result is
  // empty.
  auto self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path_text(self);
#endif
}

}  // namespace desktop_detail

}  // namespace corvane
