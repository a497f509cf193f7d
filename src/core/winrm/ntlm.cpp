// NTLMv2 messages, key derivation and message security.

#include "winrm/ntlm.hpp"

#include <chrono>
#include <cstring>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "encoding.hpp"

namespace corvane::detail::ntlm {
namespace {

constexpr char kSignature[] = "NTLMSSP\0";

// Little-endian helpers; put writes into an already sized buffer and get reads without bounds
// checks, so callers check sizes first.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = char(v & 0xFF);
  b[at + 1] = char(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = char((v >> (8 * i)) & 0xFF);
}
std::uint16_t get16(std::string_view b, std::size_t at) {
  return std::uint16_t(std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8);
}
std::uint32_t get32(std::string_view b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(b[at + 2])) << 16 |
         std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}
Bytes le32(std::uint32_t v) {
  Bytes b(4, '\0');
  put32(b, 0, v);
  return b;
}

// Windows 10 / NTLM revision 15, as clients commonly announce.
const Bytes kVersionField("\x0a\x00\x63\x45\x00\x00\x00\x0f", 8);

// Microseconds since the Unix epoch times 10 gives 100-nanosecond ticks; adding the offset between
// the two epochs gives a FILETIME, written as 8 little-endian bytes.
Bytes filetime_now() {
  using namespace std::chrono;
  auto since = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  std::uint64_t ft = std::uint64_t(since) * 10 + 116444736000000000ull;
  Bytes b(8, '\0');
  for (int i = 0; i < 8; ++i) b[i] = char((ft >> (8 * i)) & 0xFF);
  return b;
}

// The server's AV pairs with MsvAvFlags (MIC present) set, re-terminated.
Bytes target_info_with_mic_flag(std::string_view info) {
  Bytes out;
  std::uint32_t flags = 0;
  std::size_t at = 0;
  // Copies each pair except an existing flags pair, stopping at EOL or at a pair running past the
  // end; then appends flags with bit 0x2 added (0 becomes 2, 0x1 becomes 0x3) and a fresh EOL.
  while (at + 4 <= info.size()) {
    std::uint16_t id = get16(info, at), len = get16(info, at + 2);
    if (id == kAvEol || at + 4 + len > info.size()) break;
    if (id == kAvFlags && len == 4) flags = get32(info, at + 4);
    else out.append(info.substr(at, 4 + len));
    at += 4 + len;
  }
  Bytes pair(4, '\0');
  put16(pair, 0, kAvFlags);
  put16(pair, 2, 4);
  out += pair + le32(flags | 0x2);
  out += Bytes(4, '\0');
  return out;
}

}  // namespace

Bytes random_bytes(std::size_t n) {
  Bytes b(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), int(n)) != 1)
    throw std::runtime_error("no random bytes available");
  return b;
}

Bytes utf16(std::string_view text) { return utf8_to_utf16le(text); }

std::string upper_user(std::string_view user) {
  // ASCII and Latin-1 letters, applied to the UTF-8 text: enough for account names.
  std::string out(user);
  for (std::size_t i = 0; i < out.size(); ++i) {
    unsigned char c = out[i];
    if (c >= 'a' && c <= 'z') out[i] = char(c - 32);
    else if (c == 0xC3 && i + 1 < out.size()) {
      unsigned char d = out[i + 1];
      if (d >= 0xA0 && d <= 0xBE && d != 0xB7) out[i + 1] = char(d - 0x20);
      ++i;
    }
  }
  return out;
}

Bytes ntowf_v2(std::string_view password, std::string_view user, std::string_view domain) {
  // The MD4 of the UTF-16LE password keys an HMAC-MD5 over the upper-cased user joined to the
  // domain as given.
  return hmac_md5(md4(utf16(password)), utf16(upper_user(user) + std::string(domain)));
}

V2Response v2_response(std::string_view response_key, std::string_view server_challenge,
                       std::string_view client_challenge, std::string_view time,
                       std::string_view target_info) {
  // Blob: an 8-byte header, the FILETIME, the client challenge, 4 zero bytes, the target info, 4
  // zero bytes.
  Bytes blob("\x01\x01\x00\x00\x00\x00\x00\x00", 8);
  blob += time;
  blob += client_challenge;
  blob += Bytes(4, '\0');
  blob += target_info;
  blob += Bytes(4, '\0');
  // The proof also keys the session base key and is the first 16 bytes of nt_response.
  Bytes proof = hmac_md5(response_key, Bytes(server_challenge) + blob);
  V2Response r;
  r.nt_response = proof + blob;
  // 16 HMAC bytes plus the 8-byte client challenge: 24 bytes.
  r.lm_response = hmac_md5(response_key, Bytes(server_challenge) + Bytes(client_challenge)) +
                  Bytes(client_challenge);
  r.session_base_key = hmac_md5(response_key, proof);
  return r;
}

Bytes sign_key(std::string_view key, bool client_to_server) {
  const char* magic = client_to_server
                          ? "session key to client-to-server signing key magic constant"
                          : "session key to server-to-client signing key magic constant";
  // strlen + 1 keeps the constant's terminating NUL in the hashed input.
  return md5(Bytes(key) + Bytes(magic, std::strlen(magic) + 1));
}

Bytes seal_key(std::string_view key, bool client_to_server) {
  const char* magic = client_to_server
                          ? "session key to client-to-server sealing key magic constant"
                          : "session key to server-to-client sealing key magic constant";
  return md5(Bytes(key) + Bytes(magic, std::strlen(magic) + 1));
}

ChallengeMessage parse_challenge(std::string_view m) {
  // Needs the 48-byte header, the signature and type 2; the target info length at 40 and offset at
  // 44 are checked against the size before slicing.
  if (m.size() < 48 || m.substr(0, 8) != std::string_view(kSignature, 8) || get32(m, 8) != 2)
    throw std::runtime_error("the server's NTLM challenge is malformed");
  ChallengeMessage c;
  c.raw = Bytes(m);
  c.flags = get32(m, 20);
  c.server_challenge = Bytes(m.substr(24, 8));
  std::uint16_t len = get16(m, 40);
  std::uint32_t off = get32(m, 44);
  if (len && (off > m.size() || len > m.size() - off))
    throw std::runtime_error("the server's NTLM challenge is malformed");
  c.target_info = Bytes(m.substr(off, len));
  return c;
}

std::optional<Bytes> av_pair(std::string_view info, std::uint16_t wanted) {
  std::size_t at = 0;
  while (at + 4 <= info.size()) {
    std::uint16_t id = get16(info, at), len = get16(info, at + 2);
    if (id == kAvEol || at + 4 + len > info.size()) break;
    if (id == wanted) return Bytes(info.substr(at + 4, len));
    at += 4 + len;
  }
  return std::nullopt;
}

// Each end derives outgoing keys with its own role and incoming keys with the opposite one, so a
// client's outgoing keys equal the server's incoming keys.
SecurityContext::SecurityContext(std::string_view key, bool is_client)
    : out_sign_(sign_key(key, is_client)),
      in_sign_(sign_key(key, !is_client)),
      out_rc4_(seal_key(key, is_client)),
      in_rc4_(seal_key(key, !is_client)) {}

std::pair<Bytes, Bytes> SecurityContext::seal(std::string_view message) {
  // The message is encrypted before the checksum on the same RC4 stream, so the peer must decrypt
  // in that order; sequence numbers start at 0.
  Bytes sealed = out_rc4_.apply(message);
  Bytes seq = le32(out_seq_++);
  Bytes checksum = out_rc4_.apply(hmac_md5(out_sign_, seq + Bytes(message)).substr(0, 8));
  return {Bytes("\x01\x00\x00\x00", 4) + checksum + seq, sealed};
}

Bytes SecurityContext::unseal(std::string_view signature, std::string_view sealed) {
  Bytes message = in_rc4_.apply(sealed);
  if (signature.size() != 16 || get32(signature, 0) != 1)
    throw std::runtime_error("the message signature is malformed");
  Bytes seq = le32(in_seq_++);
  Bytes checksum = in_rc4_.apply(signature.substr(4, 8));
  Bytes expected = hmac_md5(in_sign_, seq + message).substr(0, 8);
  // Sequence and checksum must both match; CRYPTO_memcmp takes the same time wherever the bytes
  // differ.
  if (signature.substr(12, 4) != std::string_view(seq) ||
      CRYPTO_memcmp(checksum.data(), expected.data(), 8) != 0)
    throw std::runtime_error("the message signature does not match");
  return message;
}

Client::Client(std::string user, std::string domain, std::string password)
    : user_(std::move(user)), domain_(std::move(domain)), password_(std::move(password)) {}

Bytes Client::negotiate() {
  std::uint32_t flags = kUnicode | kRequestTarget | kSign | kSeal | kNtlm | kAlwaysSign |
                        kExtendedSessionSecurity | kTargetInfo | kVersion | k128 | kKeyExchange |
                        k56;
  // Stored because the MIC in authenticate covers it, so negotiate must be called first.
  Bytes m(40, '\0');
  std::memcpy(m.data(), kSignature, 8);
  put32(m, 8, 1);
  put32(m, 12, flags);
  // Domain and workstation fields stay empty; their offsets point past the header.
  put32(m, 20, 40);
  put32(m, 28, 40);
  m.replace(32, 8, kVersionField);
  negotiate_msg_ = m;
  return m;
}

Bytes Client::authenticate(std::string_view challenge_msg, Bytes client_challenge,
                           Bytes exported, Bytes time) {
  ChallengeMessage ch = parse_challenge(challenge_msg);
  if (!(ch.flags & kExtendedSessionSecurity) || !(ch.flags & kKeyExchange))
    throw std::runtime_error("the server does not offer NTLM session security");
  // The kept flags are the server's, limited to those negotiate asked for, minus kRequestTarget.
  flags_ = ch.flags & (kUnicode | kSign | kSeal | kNtlm | kAlwaysSign | kExtendedSessionSecurity |
                       kTargetInfo | kVersion | k128 | kKeyExchange | k56);
  if (client_challenge.empty()) client_challenge = random_bytes(8);
  if (exported.empty()) exported = random_bytes(16);
  auto timestamp = av_pair(ch.target_info, kAvTimestamp);
  // A server timestamp is reused as the blob time and turns on the MIC flag, the zero LM response
  // and the MIC; without it the local clock is used.
  if (time.empty()) time = timestamp ? *timestamp : filetime_now();
  Bytes info = timestamp ? target_info_with_mic_flag(ch.target_info) : ch.target_info;

  Bytes key = ntowf_v2(password_, user_, domain_);
  V2Response r = v2_response(key, ch.server_challenge, client_challenge, time, info);
  // With a server timestamp the LM response is all zeros and a MIC is sent.
  Bytes lm = timestamp ? Bytes(24, '\0') : r.lm_response;
  exported_ = exported;
  // The exported session key is sent RC4-encrypted under the session base key and later keys
  // signing, sealing and the MIC.
  Bytes encrypted_key = rc4(r.session_base_key, exported);

  Bytes domain = utf16(domain_), user = utf16(user_), workstation;
  Bytes m(88, '\0');
  std::memcpy(m.data(), kSignature, 8);
  put32(m, 8, 3);
  std::uint32_t offset = 88;
  // Offsets grow from 88 in call order, which must match the order payloads are appended below.
  auto field = [&](std::size_t at, const Bytes& data) {
    put16(m, at, std::uint16_t(data.size()));
    put16(m, at + 2, std::uint16_t(data.size()));
    put32(m, at + 4, offset);
    offset += std::uint32_t(data.size());
  };
  field(12, lm);
  field(20, r.nt_response);
  field(28, domain);
  field(36, user);
  field(44, workstation);
  field(52, encrypted_key);
  put32(m, 60, flags_);
  m.replace(64, 8, kVersionField);
  m += lm + r.nt_response + domain + user + workstation + encrypted_key;
  if (timestamp) {
    // Computed while the 16 MIC bytes at offset 72 are still zero, then written there.
    Bytes mic = hmac_md5(exported_, negotiate_msg_ + ch.raw + m);
    m.replace(72, 16, mic);
  }
  return m;
}

}  // namespace corvane::detail::ntlm
