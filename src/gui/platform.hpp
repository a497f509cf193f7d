#pragma once
// The calls that only mean something on Windows: the native error box, the
// taskbar identity, shortcuts, the OpenSSH Server setup and the updater. Off
// Windows each answers false (or does nothing), as the desktop expects there.
// Tests install their own to see what would have been called.

#include <string>

namespace corvane::gui {

class Platform {
 public:
  virtual ~Platform() = default;

  virtual bool is_windows() const;
  // MessageBoxW without owner; false when no native box could be shown.
  virtual bool native_error_box(const std::string& caption, const std::string& text);
  // SetCurrentProcessExplicitAppUserModelID; false off Windows or on failure.
  virtual bool set_app_user_model_id(const std::string& id);
  // Desktop and Start-menu shortcuts "{name}.lnk".
  virtual bool ensure_shortcuts(const std::string& name = "Corvane");
  // Starts the OpenSSH Server setup (the Administrator prompt follows).
  virtual bool launch_setup_server(bool install_toolkit = false, int port = 22);
  // Starts the detached update helper that upgrades to `latest` and then runs
  // `relaunch`; false when it did not start.
  virtual bool spawn_updater(const std::string& latest, const std::string& relaunch);
};

// The platform in use; the system's own unless a test installed another.
Platform& platform();
// Installs `p` (not owned); nullptr restores the system's.
void set_platform(Platform* p);

}  // namespace corvane::gui
