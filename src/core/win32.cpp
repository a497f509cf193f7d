/*
 * Windows-only helpers convert between UTF-8 and UTF-16, turn Windows error codes into message
 * text, and store generic credentials. Both conversions ask for the output length first and then
 * fill a buffer of that size. Failures become std::runtime_error built from error_text. narrow
 * returns an empty string on failure instead of throwing, so error_text cannot throw from its own
 * conversion.
 */
#ifdef _WIN32

// windows.h (through win32.hpp) first: wincred.h builds on its types.
#include "win32.hpp"

#include <wincred.h>

#include <stdexcept>

namespace corvane::win32 {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call, with a null buffer, only measures the UTF-16 length; 0 means the text could
  // not be converted.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) throw_error("invalid UTF-8 text", ::GetLastError());
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates buffer, so it is freed with LocalFree
  // after narrowing.
  if (n && buffer) {
    text = narrow(std::wstring_view(buffer, n));
    ::LocalFree(buffer);
  }
  // Trailing CR, LF, spaces and the period are stripped so the text reads well after "what: "; an
  // unknown code falls back to its number.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return text.empty() ? "Windows error " + std::to_string(code) : text;
}

void throw_error(const std::string& what, DWORD code) { throw std::runtime_error(what + ": " + error_text(code)); }

void write_generic_credential(const std::string& target, const std::string& user, const std::string& password,
                              DWORD persist) {
  std::wstring target_w = widen(target);
  std::wstring user_w = widen(user);
  std::wstring secret = widen(password);
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = target_w.data();
  cred.UserName = user_w.data();
  cred.CredentialBlobSize = static_cast<DWORD>(secret.size() * sizeof(wchar_t));
  cred.CredentialBlob = secret.empty() ? nullptr : reinterpret_cast<LPBYTE>(secret.data());
  cred.Persist = persist;
  BOOL ok = ::CredWriteW(&cred, 0);
  // The error is read before SecureZeroMemory so the wipe cannot change it; the UTF-16 password
  // copy is zeroed whether or not the write succeeded.
  DWORD error = ::GetLastError();
  ::SecureZeroMemory(secret.data(), secret.size() * sizeof(wchar_t));
  if (!ok) throw std::runtime_error(error_text(error));
}

}  // namespace corvane::win32

#endif
