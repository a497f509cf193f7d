#pragma once
// The algorithm preference lists each new session is given.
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

// libssh's defaults, with every legacy name appended (after the modern
// ones) when `legacy` is set. Built per connection.
AlgorithmLists algorithms_for(bool legacy);

// The lists with the names of `disabled` removed. Category names: "kex",
// "keys" (host keys), "ciphers", "macs".
AlgorithmLists without(const AlgorithmLists& lists,
                       const std::map<std::string, std::vector<std::string>>& disabled);

std::string join(const std::vector<std::string>& names);

}  // namespace corvane::detail
