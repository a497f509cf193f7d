// The Windows Credential Manager. Each entry is a generic credential whose
// target name is "{service}:{username}" (for example "corvane:CORP\alice"),
// with the user name in its UserName field and the password stored as
// UTF-16LE, as Credential Manager and other tools show generic passwords.
// Entries persist on this machine for the user (CRED_PERSIST_LOCAL_MACHINE).
#ifdef _WIN32

// windows.h first: wincred.h builds on its types.
#include <windows.h>
#include <wincred.h>

#include <stdexcept>

#include "credentials/vault.hpp"
#include "win32.hpp"

namespace corvane::vault {

namespace {

std::string target_name(const std::string& service, const std::string& user) { return service + ":" + user; }

}  // namespace

bool present() { return true; }

std::string missing_reason() { return "the Windows Credential Manager did not answer"; }

void store(const std::string& service, const std::string& user, const std::string& password) {
  win32::write_generic_credential(target_name(service, user), user, password, CRED_PERSIST_LOCAL_MACHINE);
}

std::optional<std::string> read(const std::string& service, const std::string& user) {
  PCREDENTIALW cred = nullptr;
  if (!::CredReadW(win32::widen(target_name(service, user)).c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
    DWORD error = ::GetLastError();
    if (error == ERROR_NOT_FOUND) return std::nullopt;
    throw std::runtime_error(win32::error_text(error));
  }
  std::wstring_view blob(reinterpret_cast<const wchar_t*>(cred->CredentialBlob),
                         cred->CredentialBlob ? cred->CredentialBlobSize / sizeof(wchar_t) : 0);
  std::string value = win32::narrow(blob);
  ::SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
  ::CredFree(cred);
  return value;
}

bool erase(const std::string& service, const std::string& user) {
  if (::CredDeleteW(win32::widen(target_name(service, user)).c_str(), CRED_TYPE_GENERIC, 0)) return true;
  DWORD error = ::GetLastError();
  if (error == ERROR_NOT_FOUND) return false;
  throw std::runtime_error(win32::error_text(error));
}

}  // namespace corvane::vault

#endif
