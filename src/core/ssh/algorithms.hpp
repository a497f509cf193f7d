#pragma once
// The process-wide algorithm preference lists every new session is given.
//
// libssh 0.10 has no "+name" syntax, silently drops unknown key-exchange and
// cipher names and rejects a whole host-key or MAC list for one unknown name,
// so the complete lists are kept here, starting from libssh's defaults.

#include <map>
#include <string>
#include <vector>

namespace corvane::detail {

struct AlgorithmLists {
  std::vector<std::string> kex;
  std::vector<std::string> hostkeys;
  std::vector<std::string> ciphers;
  std::vector<std::string> macs;
};

// Legacy names we can negotiate, in preference order. libssh 0.10 has no
// ssh-dss, blowfish-cbc or hmac-md5, so those are not offered.
const AlgorithmLists& legacy_algorithms();

// libssh's own default lists.
const AlgorithmLists& default_algorithms();

// A snapshot of the current process-wide lists.
AlgorithmLists current_algorithms();

// Appends every legacy name not yet present, keeping existing entries first.
// Idempotent and process-wide.
void apply_legacy_algorithms();

// Back to libssh's defaults (tests only).
void reset_algorithms_for_tests();

// The lists with the names of `disabled` removed. Category names: "kex",
// "keys" (host keys), "ciphers", "macs".
AlgorithmLists without(const AlgorithmLists& lists,
                       const std::map<std::string, std::vector<std::string>>& disabled);

std::string join(const std::vector<std::string>& names);

}  // namespace corvane::detail
