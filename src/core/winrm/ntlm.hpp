#pragma once
// NTLMv2 authentication with extended session security, and the message
// sealing (encryption + signature) that WinRM over HTTP requires.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "winrm/ntlm_crypto.hpp"

namespace corvane::detail::ntlm {

// Negotiate flags.
inline constexpr std::uint32_t kUnicode = 0x00000001;
inline constexpr std::uint32_t kRequestTarget = 0x00000004;
inline constexpr std::uint32_t kSign = 0x00000010;
inline constexpr std::uint32_t kSeal = 0x00000020;
inline constexpr std::uint32_t kNtlm = 0x00000200;
inline constexpr std::uint32_t kAlwaysSign = 0x00008000;
inline constexpr std::uint32_t kExtendedSessionSecurity = 0x00080000;
inline constexpr std::uint32_t kTargetInfo = 0x00800000;
inline constexpr std::uint32_t kVersion = 0x02000000;
inline constexpr std::uint32_t k128 = 0x20000000;
inline constexpr std::uint32_t kKeyExchange = 0x40000000;
inline constexpr std::uint32_t k56 = 0x80000000;

// AV pair ids in the target information.
inline constexpr std::uint16_t kAvEol = 0, kAvFlags = 6, kAvTimestamp = 7;

// UTF-8 -> UTF-16LE, and the upper-casing NTOWFv2 applies to the user name.
Bytes utf16(std::string_view text);
std::string upper_user(std::string_view user);

// NTOWFv2(password, user, domain).
Bytes ntowf_v2(std::string_view password, std::string_view user, std::string_view domain);

struct V2Response {
  Bytes nt_response;  // NTProofStr followed by the client blob
  Bytes lm_response;  // LMv2 response (24 bytes)
  Bytes session_base_key;
};
// The NTLMv2 responses for a server challenge; `target_info` is placed in the
// blob unchanged (with its terminating EOL pair), `time` is a FILETIME (8 bytes).
V2Response v2_response(std::string_view response_key, std::string_view server_challenge,
                       std::string_view client_challenge, std::string_view time,
                       std::string_view target_info);

// Signing and sealing keys of one direction.
Bytes sign_key(std::string_view exported_session_key, bool client_to_server);
Bytes seal_key(std::string_view exported_session_key, bool client_to_server);

struct ChallengeMessage {
  std::uint32_t flags = 0;
  Bytes server_challenge;  // 8 bytes
  Bytes target_info;       // AV pairs as sent
  Bytes raw;
};
// Throws std::runtime_error on a malformed message.
ChallengeMessage parse_challenge(std::string_view message);

// Value of one AV pair, if present.
std::optional<Bytes> av_pair(std::string_view target_info, std::uint16_t id);

// One direction-pair of message security after authentication: our outgoing
// messages are sealed with one key pair, the peer's with the other.
class SecurityContext {
 public:
  SecurityContext() = default;
  SecurityContext(std::string_view exported_session_key, bool is_client);

  // Encrypts `message` and returns {16-byte signature, sealed bytes}.
  std::pair<Bytes, Bytes> seal(std::string_view message);
  // Decrypts and checks a peer message; throws std::runtime_error when the
  // signature does not match.
  Bytes unseal(std::string_view signature, std::string_view sealed);

 private:
  Bytes out_sign_, in_sign_;
  Rc4 out_rc4_, in_rc4_;
  std::uint32_t out_seq_ = 0, in_seq_ = 0;
};

// Client side of one NTLM handshake.
class Client {
 public:
  Client(std::string user, std::string domain, std::string password);

  // Type 1 message.
  Bytes negotiate();
  // Type 3 message answering the server's type 2. `client_challenge`,
  // `exported_session_key` and `time` are random/now when empty (tests fix them).
  Bytes authenticate(std::string_view challenge, Bytes client_challenge = {},
                     Bytes exported_session_key = {}, Bytes time = {});

  const Bytes& exported_session_key() const { return exported_; }
  std::uint32_t flags() const { return flags_; }

 private:
  std::string user_, domain_, password_;
  Bytes negotiate_msg_;
  Bytes exported_;
  std::uint32_t flags_ = 0;
};

Bytes random_bytes(std::size_t n);

}  // namespace corvane::detail::ntlm
