/*
 * Gives each Windows-only call a Win32 body under _WIN32 and a false answer elsewhere, and
 * forwards shortcut and server-setup calls to the desktop layer on every platform. platform()
 * hands callers either the pointer a test installed with set_platform or one function-local
 * Platform, so the choice can change between calls.
 */
#include "gui/platform.hpp"

#include "corvane/desktop.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shobjidl.h>
#endif

namespace corvane::gui {

#ifdef _WIN32
namespace {
// Converts UTF-8 to UTF-16 in two passes: the first call only measures the length, the second
// fills a buffer of that size. The explicit byte length keeps the result free of a trailing null,
// and a failed measurement gives 0 and so an empty string.
std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}
}  // namespace
#endif

bool Platform::is_windows() const {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

bool Platform::native_error_box(const std::string& caption, const std::string& text) {
#ifdef _WIN32
  return MessageBoxW(nullptr, wide(text).c_str(), wide(caption).c_str(), MB_OK | MB_ICONERROR) != 0;
#else
  return false;
#endif
}

bool Platform::set_app_user_model_id(const std::string& id) {
#ifdef _WIN32
  return SUCCEEDED(SetCurrentProcessExplicitAppUserModelID(wide(id).c_str()));
#else
  return false;
#endif
}

bool Platform::ensure_shortcuts(const std::string& name) { return corvane::ensure_shortcuts(name); }

bool Platform::launch_setup_server(bool install_toolkit, int port) {
  return corvane::launch_setup_server(install_toolkit, port);
}

bool Platform::spawn_updater(const std::string&, const std::string&) {
  // The update helper is PowerShell on Windows; the update check's own change
  // gives it a body. Until then no helper starts anywhere.
  return false;
}

namespace {
Platform* installed = nullptr;
}

// The fallback lives as long as the program; an installed platform is not owned, so whoever
// installs it must reset it before destroying it.
Platform& platform() {
  static Platform system;
  return installed ? *installed : system;
}

void set_platform(Platform* p) { installed = p; }

}  // namespace corvane::gui
