/*
 * Builds the algorithm lists a session offers. The defaults are made once and kept in a
 * function-local static. algorithms_for() copies them and appends the legacy names when asked,
 * without() then drops names per category, and join() turns a list into the comma-separated string
 * form. Order is preserved throughout, so modern names always come before legacy ones.
 */
#include "ssh/algorithms.hpp"

#include <algorithm>

namespace corvane::detail {

namespace {

AlgorithmLists library_defaults() {
  return {
      .kex = {"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
              "ecdh-sha2-nistp384", "ecdh-sha2-nistp521", "diffie-hellman-group18-sha512",
              "diffie-hellman-group16-sha512", "diffie-hellman-group-exchange-sha256",
              "diffie-hellman-group14-sha256"},
      .hostkeys = {"ssh-ed25519", "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp384",
                   "ecdsa-sha2-nistp256", "sk-ssh-ed25519@openssh.com",
                   "sk-ecdsa-sha2-nistp256@openssh.com", "rsa-sha2-512", "rsa-sha2-256"},
      .ciphers = {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com",
                  "aes128-gcm@openssh.com", "aes256-ctr", "aes192-ctr", "aes128-ctr"},
      .macs = {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256",
               "hmac-sha2-512"},
  };
}

// Keeps the existing order and appends only names not already present, so a name repeated in extra
// is added once.
void append_missing(std::vector<std::string>& list, const std::vector<std::string>& extra) {
  for (const auto& name : extra)
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

// Removes every occurrence of each listed name. Names that are not present are ignored.
void remove_names(std::vector<std::string>& list, const std::vector<std::string>& names) {
  std::erase_if(list, [&](const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  });
}

}  // namespace

const AlgorithmLists& default_algorithms() {
  // Initialized on first use. C++ guarantees this initialization is thread-safe.
  static const AlgorithmLists defaults = library_defaults();
  return defaults;
}

const AlgorithmLists& legacy_algorithms() {
  static const AlgorithmLists legacy{
      .kex = {"diffie-hellman-group14-sha1", "diffie-hellman-group1-sha1",
              "diffie-hellman-group-exchange-sha1"},
      .hostkeys = {"ssh-rsa"},
      .ciphers = {"aes128-cbc", "aes256-cbc", "3des-cbc"},
      .macs = {"hmac-sha1"},
  };
  return legacy;
}

// Returns a copy each time, so the caller may change it without affecting the shared defaults.
AlgorithmLists algorithms_for(bool legacy) {
  AlgorithmLists lists = default_algorithms();
  if (!legacy) return lists;
  const auto& old = legacy_algorithms();
  append_missing(lists.kex, old.kex);
  append_missing(lists.hostkeys, old.hostkeys);
  append_missing(lists.ciphers, old.ciphers);
  append_missing(lists.macs, old.macs);
  return lists;
}

AlgorithmLists without(const AlgorithmLists& lists,
                       const std::map<std::string, std::vector<std::string>>& disabled) {
  AlgorithmLists out = lists;
  // Categories other than the four known ones are ignored. Host keys go by "keys", not "hostkeys".
  for (const auto& [category, names] : disabled) {
    if (category == "kex") remove_names(out.kex, names);
    else if (category == "keys") remove_names(out.hostkeys, names);
    else if (category == "ciphers") remove_names(out.ciphers, names);
    else if (category == "macs") remove_names(out.macs, names);
  }
  return out;
}

// For example, {"a", "b"} becomes "a,b", and an empty list becomes an empty string.
std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

}  // namespace corvane::detail
