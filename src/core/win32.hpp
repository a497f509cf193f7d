#pragma once
// Small helpers shared by the Windows-only units: UTF-8 <-> UTF-16 and the
// text of a Windows error code.
#ifdef _WIN32

#include <windows.h>

#include <string>
#include <string_view>

namespace corvane::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// FormatMessage's text for `code`, without the trailing line end.
std::string error_text(DWORD code);
// "{what}: {error_text}" as a std::runtime_error.
[[noreturn]] void throw_error(const std::string& what, DWORD code);
// Stores a generic credential in the Credential Manager, the password as
// UTF-16LE; throws std::runtime_error with the system's message.
void write_generic_credential(const std::string& target, const std::string& user, const std::string& password,
                              DWORD persist);

}  // namespace corvane::win32

#endif
