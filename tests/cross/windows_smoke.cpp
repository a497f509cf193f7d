// Linked by scripts/cross-windows.sh with the mingw-w64 toolchain, so every
// Win32 call of the desktop launchers, the credential vault and the prompt
// resolves against the real import libraries. On Windows (or under Wine):
//   --vault      round-trips entries through the Credential Manager;
//   --processes  starts this program again through the launchers' process
//                layer: argument quoting, exit statuses, output capture and
//                the time limit;
//   --launchers  stages and starts the setup script, reports a missing one,
//                and writes the Remote Desktop credential.

#include <windows.h>
#include <wincred.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "corvane/credentials.hpp"
#include "corvane/desktop.hpp"
#include "desktop/internal.hpp"

namespace {

using namespace corvane::desktop_detail;

// Prints one result line and returns the result. Callers combine results with &=, so every check
// still runs after a failure.
bool check(bool ok, const char* what) {
  std::printf("%s: %s\n", what, ok ? "ok" : "FAILED");
  return ok;
}

// The password mixes UTF-8 bytes, a colon and a quote, and the user name has a backslash, to prove
// values round-trip byte for byte. Exits 0 only if every check passed.
int vault_round_trip() {
  corvane::CredentialStore store("corvane-smoke");
  store.set("CORP\\alice", "p\xC3\xA4ss:'word");
  auto back = store.get("CORP\\alice");
  bool ok = check(back && back->reveal().value_or("") == "p\xC3\xA4ss:'word", "stored password read back");
  store.set("CORP\\alice", "second");
  ok &= check(store.get("CORP\\alice")->reveal().value_or("") == "second", "second set replaces the first");
  store.set("empty", "");
  auto empty = store.get("empty");
  ok &= check(empty && empty->reveal().value_or("x").empty(), "empty password is present and empty");
  ok &= check(!corvane::CredentialStore("corvane-smoke-other").get("CORP\\alice"), "services are independent");
  // Short-circuit: the second delete runs only if the first succeeded.
  ok &= check(store.delete_("CORP\\alice") && !store.delete_("CORP\\alice") && store.delete_("empty"),
              "delete answers true once, then false");
  ok &= check(!store.get("never-stored"), "missing entry is absent");
  return ok ? 0 : 1;
}

// Restarts this program in --echo mode, which prints each argument in brackets, so an empty
// argument shows as "[]". The words cover spaces, embedded quotes, a trailing backslash,
// backslashes before a quote, UTF-8 and a newline.
int processes() {
  std::string self = running_executable();
  const std::vector<std::string> words = {"plain", "", "with space", "quote\"inside", "C:\\dir with space\\",
                                          "back\\\\slashes\\\"q", "caf\xC3\xA9", "two\nlines"};
  std::vector<std::string> argv = {self, "--echo"};
  argv.insert(argv.end(), words.begin(), words.end());
  std::string output;
  auto status = run_with_limit(argv, 30.0, output);
  std::string expected;
  for (const auto& w : words) expected += "[" + w + "]";
  bool ok = check(status && *status == 0 && output == expected, "arguments arrive unchanged, output captured");
  if (output != expected) std::printf("  got: %s\n  want: %s\n", output.c_str(), expected.c_str());

  // The --exit mode returns its argument, so the waited status must be 7.
  ok &= check(run_and_wait({self, "--exit", "7"}) == 7, "exit status of a waited program");
  std::string ignored;
  // --sleep lasts 20 s, so a 1 s limit must end it, and an empty status counts as a pass.
  ok &= check(!run_with_limit({self, "--sleep"}, 1.0, ignored), "time limit ends the program");
  bool refused = false;
  try {
    start_detached({"corvane-no-such-program"});
  } catch (const std::exception&) {
    refused = true;
  }
  ok &= check(refused, "a missing program raises");
  // Also starts a child that exits at once; it is not waited for.
  start_detached({self, "--exit", "0"});
  return ok ? 0 : 1;
}

// Creates missing parent folders first; the wide-character open handles non-ASCII temp paths.
void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::FILE* f = _wfopen(p.c_str(), L"wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// Builds a fake package under the temp folder and points CORVANE_PACKAGE_DIR at it. The staging
// folder is removed first, so the existence check sees only fresh copies.
int launchers() {
  namespace fs = std::filesystem;
  auto package = fs::temp_directory_path() / "corvane-smoke-package";
  fs::remove_all(package);
  write_text(package / "setup_openssh_server.ps1", "exit 0\n");
  write_text(package / "openssh" / "OpenSSH-Win64.zip", "zip");
  ::_wputenv_s(L"CORVANE_PACKAGE_DIR", package.c_str());

  auto staging = fs::temp_directory_path() / "corvane-sshd-setup";
  fs::remove_all(staging);
  bool ok = check(corvane::launch_setup_server(true, 22), "setup launched");
  ok &= check(fs::exists(staging / "setup_openssh_server.ps1") && fs::exists(staging / "openssh" / "OpenSSH-Win64.zip"),
              "script and archives staged in %TEMP%\\corvane-sshd-setup");

  fs::remove(package / "setup_openssh_server.ps1");
  // The staged script was removed above, so the run must report status 1.
  ok &= check(corvane::setup_server_main(std::vector<std::string>{}) == 1, "missing script gives status 1");

  // The client may be missing here; the credential is written before it starts.
  corvane::launch_rdp("127.0.0.1", "alice", "CORP", "pw\xC3\xA9");
  PCREDENTIALW cred = nullptr;
  // The credential blob is read as UTF-16: size / 2 wchar_t units, so "pwé" is 6 bytes, 3 units.
  bool found = ::CredReadW(L"TERMSRV/127.0.0.1", CRED_TYPE_GENERIC, 0, &cred);
  ok &= check(found && std::wstring(cred->UserName) == L"CORP\\alice" &&
                  std::wstring(reinterpret_cast<wchar_t*>(cred->CredentialBlob), cred->CredentialBlobSize / 2) ==
                      L"pw\u00e9",
              "Remote Desktop credential TERMSRV/127.0.0.1 for CORP\\alice");
  if (found) ::CredFree(cred);
  ::CredDeleteW(L"TERMSRV/127.0.0.1", CRED_TYPE_GENERIC, 0);
  fs::remove_all(package);
  return ok ? 0 : 1;
}

}  // namespace

// --exit, --sleep and --echo are the child behaviours that processes() relies on.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--vault") return vault_round_trip();
  if (mode == "--processes") return processes();
  if (mode == "--launchers") return launchers();
  // Needs a status argument after --exit.
  if (mode == "--exit") return std::atoi(argv[2]);
  if (mode == "--sleep") {
    ::Sleep(20000);
    return 0;
  }
  if (mode == "--echo") {
    _setmode(_fileno(stdout), _O_BINARY);  // the words' own line ends, untranslated
    // Entry 0 is the program itself, so printing starts at 1.
    auto words = process_arguments();
    for (std::size_t i = 1; i < words.size(); ++i) std::printf("[%s]", words[i].c_str());
    return 0;
  }
  // Referenced so the linker must resolve them; not called.
  volatile bool never = argc < 0;
  // The volatile read keeps the compiler from dropping this branch, so these symbols must still
  // link.
  if (never) {
    corvane::launch_setup_server(true, 22);
    corvane::setup_server_main();
    corvane::launch_rdp("host", "user", "DOMAIN", "password");
    corvane::ensure_shortcuts();
    corvane::create_shortcut();
    corvane::prompt_password();
  }
  // With no mode, prints the package folder and documentation address.
  std::printf("package folder: %s\ndocs: %s\n", corvane::package_dir().c_str(), corvane::docs_url().c_str());
  return 0;
}
