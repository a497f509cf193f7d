// Linked by scripts/cross-windows.sh with the mingw-w64 toolchain, so every
// Win32 call of the desktop launchers, the credential vault and the prompt
// resolves against the real import libraries. Run on Windows (or under Wine)
// with "--vault" it also round-trips an entry through the Credential Manager.

#include <cstdio>
#include <string>

#include "corvane/credentials.hpp"
#include "corvane/desktop.hpp"

namespace {

int vault_round_trip() {
  corvane::CredentialStore store("corvane-smoke");
  store.set("CORP\\alice", "p\xC3\xA4ss:'word");
  auto back = store.get("CORP\\alice");
  bool ok = back && back->reveal().value_or("") == "p\xC3\xA4ss:'word";
  store.set("empty", "");
  auto empty = store.get("empty");
  ok = ok && empty && empty->reveal().value_or("x").empty();
  ok = ok && store.delete_("CORP\\alice") && !store.delete_("CORP\\alice") && store.delete_("empty");
  ok = ok && !store.get("CORP\\alice");
  std::printf("vault round trip: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--vault") return vault_round_trip();
  // Referenced so the linker must resolve them; not called.
  volatile bool never = argc < 0;
  if (never) {
    corvane::launch_setup_server(true, 22);
    corvane::setup_server_main();
    corvane::launch_rdp("host", "user", "DOMAIN", "password");
    corvane::ensure_shortcuts();
    corvane::create_shortcut();
    corvane::prompt_password();
  }
  std::printf("package folder: %s\ndocs: %s\n", corvane::package_dir().c_str(), corvane::docs_url().c_str());
  return 0;
}
