// Hidden password prompt on the Windows console (CONIN$/CONOUT$, so it works
// with redirected standard streams as long as a console is attached).
#ifdef _WIN32

#include <windows.h>

#include <mutex>
#include <string>

#include "corvane/credentials.hpp"
#include "win32.hpp"

namespace corvane {

namespace {

// While echo is off, Ctrl+C must not leave the console silent: the handler
// restores the mode and lets the default handling end the process.
HANDLE g_console_in = INVALID_HANDLE_VALUE;
DWORD g_saved_mode = 0;

BOOL WINAPI restore_on_break(DWORD event) {
  if (g_console_in != INVALID_HANDLE_VALUE) ::SetConsoleMode(g_console_in, g_saved_mode);
  (void)event;
  return FALSE;
}

std::mutex g_prompt_lock;

void write_console(HANDLE out, const std::wstring& text) {
  DWORD written = 0;
  if (out != INVALID_HANDLE_VALUE) ::WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

Secret prompt_password(const std::string& prompt) {
  std::lock_guard lock(g_prompt_lock);
  HANDLE in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE)
    throw CredentialError("Cannot ask for a password: no console is attached (store it in the vault or use a key)");
  HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  write_console(out, win32::widen(prompt));

  DWORD mode = 0;
  bool is_console = ::GetConsoleMode(in, &mode) != 0;
  if (is_console) {
    g_saved_mode = mode;
    g_console_in = in;
    ::SetConsoleCtrlHandler(restore_on_break, TRUE);
    ::SetConsoleMode(in, (mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  }

  std::wstring line;
  bool failed = false;
  DWORD error = 0;
  for (;;) {
    wchar_t buffer[256];
    DWORD got = 0;
    if (!::ReadConsoleW(in, buffer, 256, &got, nullptr)) {
      error = ::GetLastError();
      failed = true;
      break;
    }
    if (got == 0) break;
    line.append(buffer, got);
    if (line.find(L'\n') != std::wstring::npos) break;
  }
  if (auto end = line.find_first_of(L"\r\n"); end != std::wstring::npos) line.resize(end);

  if (is_console) {
    ::SetConsoleMode(in, g_saved_mode);
    g_console_in = INVALID_HANDLE_VALUE;
    ::SetConsoleCtrlHandler(restore_on_break, FALSE);
  }
  // Echo was off, so the user's Enter left the cursor on the prompt line.
  write_console(out, L"\r\n");
  if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
  ::CloseHandle(in);

  std::string text = win32::narrow(line);
  ::SecureZeroMemory(line.data(), line.size() * sizeof(wchar_t));
  if (failed) throw CredentialError("Could not read the password: " + win32::error_text(error));
  return Secret(std::move(text));
}

}  // namespace corvane

#endif
