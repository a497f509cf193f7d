// MD4 (RFC 1320), RC4, and MD5/HMAC-MD5 through OpenSSL's default provider.

#include "winrm/ntlm_crypto.hpp"

#include <cstring>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace corvane::detail::ntlm {
namespace {

// Rotates left by n bits; every caller passes n between 3 and 19, so neither shift reaches 32.
std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Runs the three MD4 rounds over one 64-byte block and adds the result into state, so state
// carries the chain from each block to the next.
void md4_block(std::uint32_t state[4], const unsigned char* block) {
  std::uint32_t x[16];
  // Reads the block as sixteen little-endian words: bytes 01 02 03 04 become 0x04030201.
  for (int i = 0; i < 16; ++i)
    x[i] = std::uint32_t(block[i * 4]) | std::uint32_t(block[i * 4 + 1]) << 8 |
           std::uint32_t(block[i * 4 + 2]) << 16 | std::uint32_t(block[i * 4 + 3]) << 24;
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  auto f = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); };
  auto g = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return (x & y) | (x & z) | (y & z);
  };
  auto h = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; };
  static const int r1[4] = {3, 7, 11, 19}, r2[4] = {3, 5, 9, 13}, r3[4] = {3, 9, 11, 15};
  for (int i = 0; i < 16; ++i) {
    std::uint32_t t = a + f(b, c, d) + x[i];
    // Shifts the roles of the four words so each step's new value lands in b; the shift amount
    // cycles through r1 every four steps.
    a = d, d = c, c = b, b = rotl(t, r1[i % 4]);
  }
  // Round two reads the words column by column: 0, 4, 8, 12, then 1, 5, 9, 13, and so on.
  static const int order2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  for (int i = 0; i < 16; ++i) {
    std::uint32_t t = a + g(b, c, d) + x[order2[i]] + 0x5A827999u;
    a = d, d = c, c = b, b = rotl(t, r2[i % 4]);
  }
  // Round three reads the words in bit-reversed index order, so step 1 reads word 8.
  static const int order3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  for (int i = 0; i < 16; ++i) {
    std::uint32_t t = a + h(b, c, d) + x[order3[i]] + 0x6ED9EBA1u;
    a = d, d = c, c = b, b = rotl(t, r3[i % 4]);
  }
  state[0] += a, state[1] += b, state[2] += c, state[3] += d;
}

}  // namespace

Bytes md4(std::string_view data) {
  std::uint32_t state[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
  std::string padded(data);
  std::uint64_t bits = std::uint64_t(data.size()) * 8;
  // One 0x80 byte, then zeros up to 56 mod 64, then the 8-byte bit length: a 3-byte input becomes
  // 56 + 8 = 64 bytes, one block, with length 24; a 56-byte input needs 128 bytes, two blocks.
  padded.push_back(char(0x80));
  while (padded.size() % 64 != 56) padded.push_back('\0');
  for (int i = 0; i < 8; ++i) padded.push_back(char((bits >> (8 * i)) & 0xFF));
  for (std::size_t off = 0; off < padded.size(); off += 64)
    md4_block(state, reinterpret_cast<const unsigned char*>(padded.data() + off));
  Bytes out(16, '\0');
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) out[i * 4 + k] = char((state[i] >> (8 * k)) & 0xFF);
  return out;
}

Bytes md5(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Fails at run time when the loaded OpenSSL providers offer no MD5, and that becomes an
  // exception.
  if (!EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr))
    throw std::runtime_error("MD5 is not available");
  return Bytes(reinterpret_cast<char*>(out), len);
}

Bytes hmac_md5(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_md5(), key.data(), int(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len))
    throw std::runtime_error("HMAC-MD5 is not available");
  return Bytes(reinterpret_cast<char*>(out), len);
}

Rc4::Rc4(std::string_view key) {
  for (int k = 0; k < 256; ++k) s_[k] = std::uint8_t(k);
  std::uint8_t j = 0;
  for (int k = 0; k < 256; ++k) {
    // The key repeats cyclically, so a 5-byte key supplies byte k % 5 at position k; j wraps at
    // 256 through the uint8_t cast.
    j = std::uint8_t(j + s_[k] + std::uint8_t(key[k % key.size()]));
    std::swap(s_[k], s_[j]);
  }
}

// Continues from the i_, j_ and s_ left by the previous call, so two calls on the halves of a
// message give the same bytes as one call on the whole.
Bytes Rc4::apply(std::string_view data) {
  Bytes out(data);
  for (auto& c : out) {
    i_ = std::uint8_t(i_ + 1);
    j_ = std::uint8_t(j_ + s_[i_]);
    std::swap(s_[i_], s_[j_]);
    c = char(std::uint8_t(c) ^ s_[std::uint8_t(s_[i_] + s_[j_])]);
  }
  return out;
}

// Uses a fresh state, so unlike a kept Rc4 each call starts the keystream from its beginning.
Bytes rc4(std::string_view key, std::string_view data) { return Rc4(key).apply(data); }

}  // namespace corvane::detail::ntlm
