#pragma once
// The hash and cipher primitives NTLM needs. MD4 and RC4 are our own: OpenSSL 3
// keeps them in its legacy provider, which is often not loadable.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::detail::ntlm {

using Bytes = std::string;  // binary data, one byte per char

Bytes md4(std::string_view data);
Bytes md5(std::string_view data);
Bytes hmac_md5(std::string_view key, std::string_view data);

// RC4 keystream with its state kept between calls, as NTLM sealing needs.
class Rc4 {
 public:
  Rc4() = default;
  explicit Rc4(std::string_view key);
  Bytes apply(std::string_view data);

 private:
  std::array<std::uint8_t, 256> s_{};
  std::uint8_t i_ = 0, j_ = 0;
};

// One-shot RC4 with a fresh key.
Bytes rc4(std::string_view key, std::string_view data);

}  // namespace corvane::detail::ntlm
