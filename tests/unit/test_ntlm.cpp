// NTLM against the published worked example of the protocol documentation
// ([MS-NLMP] 4.2.1 common values, 4.2.4 NTLMv2), plus MD4 and RC4 reference
// vectors (RFC 1320, RFC 6229).

#include <string>

#include <gtest/gtest.h>

#include "winrm/ntlm.hpp"

namespace corvane::detail::ntlm {
namespace {

std::string hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

TEST(Ntlm, Md4AndRc4ReferenceVectors) {
  EXPECT_EQ(hex(md4("")), "31d6cfe0d16ae931b73c59d7e0c089c0");
  EXPECT_EQ(hex(md4("abc")), "a448017aaf21d8525fc10ae87aa6729d");
  EXPECT_EQ(hex(md4("12345678901234567890123456789012345678901234567890123456789012345678901234567890")),
            "e33b4ddc9c38f2199c3e7b164fcc0536");
  // NT hash of "Password" from the worked example.
  EXPECT_EQ(hex(md4(utf16("Password"))), "a4f49c406510bdcab6824ee7c30fd852");
  // RFC 6229, 40-bit key 0102030405: keystream bytes 0..15.
  EXPECT_EQ(hex(rc4(unhex("0102030405"), std::string(16, '\0'))),
            "b2396305f03dc027ccc3524a0a1118a8");
}

const std::string kServerChallenge = unhex("0123456789abcdef");
const std::string kClientChallenge = unhex("aaaaaaaaaaaaaaaa");
// MsvAvNbDomainName "Domain", MsvAvNbComputerName "Server", MsvAvEOL.
const std::string kTargetInfo =
    unhex("02000c0044006f006d00610069006e0001000c0053006500720076006500720000000000");

TEST(Ntlm, V2ResponsesAndSessionKeyMatchTheWorkedExample) {
  std::string key = ntowf_v2("Password", "User", "Domain");
  EXPECT_EQ(hex(key), "0c868a403bfd7a93a3001ef22ef02e3f");
  // The user name is upper-cased, the domain is not.
  EXPECT_EQ(ntowf_v2("Password", "user", "Domain"), key);
  EXPECT_NE(ntowf_v2("Password", "User", "DOMAIN"), key);

  V2Response r = v2_response(key, kServerChallenge, kClientChallenge, std::string(8, '\0'), kTargetInfo);
  EXPECT_EQ(hex(r.nt_response.substr(0, 16)), "68cd0ab851e51c96aabc927bebef6a1c");
  EXPECT_EQ(hex(r.nt_response.substr(16)),
            "0101000000000000" "0000000000000000" "aaaaaaaaaaaaaaaa" "00000000" + hex(kTargetInfo) +
                "00000000");
  EXPECT_EQ(hex(r.lm_response), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
  EXPECT_EQ(hex(r.session_base_key), "8de40ccadbc14a82f15cb0ad0de95ca3");
  EXPECT_EQ(hex(rc4(r.session_base_key, std::string(16, '\x55'))), "c5dad2544fc9799094ce1ce90bc9d03e");
}

TEST(Ntlm, SealingMatchesTheWorkedExampleAndRoundTrips) {
  const std::string exported(16, '\x55');
  EXPECT_EQ(hex(sign_key(exported, true)), "4788dc861b4782f35d43fd98fe1a2d39");
  EXPECT_EQ(hex(seal_key(exported, true)), "59f600973cc4960a25480a7c196e4c58");

  SecurityContext client(exported, true), server(exported, false);
  auto [signature, sealed] = client.seal(utf16("Plaintext"));
  EXPECT_EQ(hex(sealed), "54e50165bf1936dc996020c1811b0f06fb5f");
  EXPECT_EQ(hex(signature), "010000007fb38ec5c55d497600000000");
  EXPECT_EQ(server.unseal(signature, sealed), utf16("Plaintext"));

  // Later messages continue the key stream and the sequence numbers.
  for (int i = 0; i < 3; ++i) {
    auto [sig, body] = server.seal("reply " + std::to_string(i));
    EXPECT_EQ(client.unseal(sig, body), "reply " + std::to_string(i));
  }
  // A tampered body is refused.
  auto [sig, body] = client.seal("<Envelope/>");
  body[3] ^= 1;
  EXPECT_THROW(server.unseal(sig, body), std::runtime_error);
}

TEST(Ntlm, AuthenticateMessageCarriesTheResponsesAndAMic) {
  // The worked example's CHALLENGE_MESSAGE (4.2.4.3), with a timestamp pair added
  // so that the client must send a MIC.
  std::string info = unhex("02000c0044006f006d00610069006e0001000c005300650072007600650072000700080000000000000000") +
                     std::string(4, '\0');
  std::string name = utf16("Server");
  std::string m = unhex("4e544c4d53535000020000000c000c003800000033828ae2") + kServerChallenge +
                  std::string(8, '\0');
  std::string fields(8, '\0');
  fields[0] = fields[2] = char(info.size());
  fields[4] = char(0x38 + name.size());
  m += fields + unhex("060070170000000f") + name + info;

  Client client("User", "Domain", "Password");
  std::string negotiate = client.negotiate();
  EXPECT_EQ(negotiate.substr(0, 12), std::string("NTLMSSP\0\1\0\0\0", 12));
  std::string auth = client.authenticate(m, kClientChallenge, std::string(16, '\x55'));
  ASSERT_GE(auth.size(), 88u);
  EXPECT_EQ(auth.substr(0, 12), std::string("NTLMSSP\0\3\0\0\0", 12));
  EXPECT_EQ(client.exported_session_key(), std::string(16, '\x55'));
  // With a server timestamp the LM response is 24 zero bytes and a MIC is set.
  auto field = [&](int at) {
    auto u16 = [&](int i) { return unsigned(static_cast<unsigned char>(auth[i])) | unsigned(static_cast<unsigned char>(auth[i + 1])) << 8; };
    unsigned off = u16(at + 4) | u16(at + 6) << 16;
    return auth.substr(off, u16(at));
  };
  EXPECT_EQ(field(12), std::string(24, '\0'));
  EXPECT_EQ(field(28), utf16("Domain"));
  EXPECT_EQ(field(36), utf16("User"));
  EXPECT_EQ(field(52).size(), 16u);
  std::string zeroed = auth;
  zeroed.replace(72, 16, std::string(16, '\0'));
  EXPECT_EQ(auth.substr(72, 16), hmac_md5(std::string(16, '\x55'), negotiate + m + zeroed));
  // The blob carries MsvAvFlags with the MIC bit before its end marker.
  EXPECT_NE(field(20).find(unhex("0600040002000000")), std::string::npos);

  EXPECT_THROW(client.authenticate("NTLMSSP"), std::runtime_error);
}

}  // namespace
}  // namespace corvane::detail::ntlm
