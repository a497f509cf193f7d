// The HTTP side of the WinRM client.

#include "winrm/transport.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include <curl/curl.h>

#include "encoding.hpp"
#include "winrm/ntlm.hpp"

namespace corvane::detail::winrm {
namespace {

constexpr const char* kProtocol = "application/HTTP-SPNEGO-session-encrypted";
constexpr const char* kBoundary = "Encrypted Boundary";
constexpr const char* kSoapType = "application/soap+xml;charset=UTF-8";

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string s) {
  auto ws = [](unsigned char c) { return std::isspace(c); };
  while (!s.empty() && ws(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && ws(s[i])) ++i;
  return s.substr(i);
}

struct Response {
  long status = 0;
  std::string body;
  std::string content_type;
  std::vector<std::string> authenticate;  // WWW-Authenticate values
};

// libcurl calls this once for each received chunk, so the body is all chunks joined; returning
// size * n tells it that everything was taken.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<Response*>(user)->body.append(data, size * n);
  return size * n;
}

// Called once for each header line, the status line included; only WWW-Authenticate values, which
// can repeat, and Content-Type are kept.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {  // a new response (after 100-continue)
    r->authenticate.clear();
    r->content_type.clear();
  }
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = lower(line.substr(0, colon));
    std::string value = trim(line.substr(colon + 1));
    if (name == "www-authenticate") r->authenticate.push_back(value);
    else if (name == "content-type") r->content_type = value;
  }
  return size * n;
}

}  // namespace

// val keeps at most 24 bits, and bits counts the undecoded bits below the next output byte,
// starting at -8, so a byte is emitted once 8 bits are in. For "TWFu", bits is -2, 4, 2, 0 after
// each character, which gives three bytes. Decoding stops at the first '='.
std::string base64_decode(const std::string& in) {
  static const std::string chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (unsigned char c : in) {
    if (c == '=') break;
    auto p = chars.find(char(c));
    if (p == std::string::npos) {
      if (std::isspace(c)) continue;
      throw TransportError("invalid base64 in the server's reply");
    }
    val = ((val << 6) + int(p)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 0) {
      out.push_back(char((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

// Holds one libcurl handle for the life of the Transport; NTLM authentication runs once, on the
// first send, and its SecurityContext then signs and seals every later body when the endpoint is
// plain HTTP.
struct Transport::Impl {
  TransportSettings s;
  CURL* curl = nullptr;
  bool https = false;
  bool authenticated = false;
  bool sealing = false;
  std::string scheme;  // "Negotiate" or "Basic"
  ntlm::SecurityContext security;

  explicit Impl(TransportSettings settings) : s(std::move(settings)) {
    std::string t = lower(s.transport);
    https = lower(s.endpoint).rfind("https://", 0) == 0;
    // Names other than these four are rejected before any handle is made; 'ssl' maps to Basic.
    if (t == "ntlm" || t == "negotiate") scheme = "Negotiate";
    else if (t == "basic" || t == "ssl") scheme = "Basic";
    else
      throw TransportError("unsupported WinRM transport '" + s.transport +
                           "' (use 'ntlm' or 'basic')");
    // Basic sends the password in the clear, so only inside TLS.
    if (scheme == "Basic" && !https)
      throw TransportError("basic authentication needs HTTPS (use_ssl); the password would "
                           "travel in the clear");
    // A function-local static runs curl_global_init once per process, when the first Transport is
    // built.
    static const bool init = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)init;
    curl = curl_easy_init();
    if (!curl) throw TransportError("cannot create an HTTP client");
  }
  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }

  // Sends one POST on the kept handle. curl_easy_reset clears the previous options but keeps the
  // open connection, which the NTLM handshake and all later requests rely on.
  Response post(const std::string& body, const std::string& content_type,
                const std::optional<std::string>& authorization) {
    Response r;
    struct curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Content-Type: " + content_type).c_str());
    // An empty Expect header stops libcurl from adding Expect: 100-continue and waiting for an
    // interim reply.
    headers = curl_slist_append(headers, "Expect:");
    if (authorization) headers = curl_slist_append(headers, ("Authorization: " + *authorization).c_str());
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, s.endpoint.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // CURLOPT_POSTFIELDS does not copy the data, so `body` must stay alive until curl_easy_perform
    // returns.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Corvane WinRM");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(s.connect_timeout * 1000));
    // The overall limit covers connecting and reading: the default 15 and 60 seconds give 75000
    // ms.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long((s.connect_timeout + s.read_timeout) * 1000));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (s.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, s.ca_file->c_str());
    // NTLM authenticates the connection, so it must never be swapped.
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 0L);
    CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    // Only a libcurl failure, such as no connection or a timeout, throws here; an HTTP error
    // status is returned, and callers check r.status.
    if (rc != CURLE_OK) throw TransportError(curl_easy_strerror(rc));
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    return r;
  }

  // Takes the first WWW-Authenticate value that starts with 'negotiate' in any case and decodes
  // the Base64 after those 10 characters.
  std::optional<std::string> token_from(const Response& r) {
    for (const auto& v : r.authenticate) {
      if (lower(v).rfind("negotiate ", 0) == 0) return base64_decode(trim(v.substr(10)));
    }
    return std::nullopt;
  }

  // Two-leg NTLM handshake on empty POST bodies over the same connection: the negotiate message, a
  // 401 that carries the server's challenge, then the authenticate message, which must be answered
  // with a status below 400.
  void authenticate_ntlm() {
    ntlm::Client client(s.user, s.domain, s.password);
    Response first = post("", kSoapType, "Negotiate " + base64_encode(client.negotiate()));
    auto challenge = first.status == 401 ? token_from(first) : std::nullopt;
    if (!challenge) {
      if (first.status == 401)
        throw TransportError("the server offers no NTLM (Negotiate) authentication (HTTP 401)");
      throw TransportError("unexpected HTTP " + std::to_string(first.status) +
                           " to the NTLM negotiation");
    }
    std::string auth;
    try {
      auth = client.authenticate(*challenge);
    } catch (const std::runtime_error& e) {
      throw TransportError(e.what());
    }
    Response second = post("", kSoapType, "Negotiate " + base64_encode(auth));
    if (second.status == 401)
      throw TransportError("authentication rejected for " + login() + " (HTTP 401)");
    if (second.status >= 400)
      throw TransportError("HTTP " + std::to_string(second.status) + " after NTLM authentication");
    // The exported session key keys the signing and sealing of later bodies; sealing is switched
    // on only without TLS.
    security = ntlm::SecurityContext(client.exported_session_key(), true);
    sealing = !https;
    authenticated = true;
  }

  std::string login() const { return s.domain.empty() ? s.user : s.domain + "\\" + s.user; }

  // Builds the multipart/encrypted body: one part naming the original type and plain length, then
  // an octet-stream part holding a 4-byte little-endian signature length of 16, the signature and
  // the sealed envelope, closed by the final boundary.
  std::string wrap(const std::string& envelope) {
    auto [signature, sealed] = security.seal(envelope);
    std::string b = std::string("--") + kBoundary + "\r\n";
    std::string out = b + "\tContent-Type: " + kProtocol + "\r\n" +
                      "\tOriginalContent: type=" + kSoapType +
                      ";Length=" + std::to_string(envelope.size()) + "\r\n" + b +
                      "\tContent-Type: application/octet-stream\r\n";
    out += std::string("\x10\x00\x00\x00", 4) + signature + sealed;
    out += std::string("--") + kBoundary + "--\r\n";
    return out;
  }

  // Accepts an unencrypted reply only when its body is empty. Otherwise it takes the bytes after
  // the octet-stream header up to the next boundary and splits them into the length field, the
  // 16-byte signature and the sealed data.
  std::string unwrap(const Response& r) {
    if (lower(r.content_type).find("multipart/encrypted") == std::string::npos) {
      if (r.body.empty()) return r.body;
      throw TransportError("the server answered without encryption");
    }
    const std::string& body = r.body;
    std::string marker = "application/octet-stream\r\n";
    auto at = body.find(marker);
    if (at == std::string::npos) throw TransportError("malformed encrypted reply");
    at += marker.size();
    auto end = body.find(std::string("--") + kBoundary, at);
    if (end == std::string::npos || end - at < 4) throw TransportError("malformed encrypted reply");
    std::string part = body.substr(at, end - at);
    std::uint32_t sig_len = std::uint8_t(part[0]) | std::uint8_t(part[1]) << 8 |
                            std::uint8_t(part[2]) << 16 | std::uint32_t(std::uint8_t(part[3])) << 24;
    if (sig_len != 16 || part.size() < 4 + sig_len) throw TransportError("malformed encrypted reply");
    try {
      return security.unseal(part.substr(4, 16), part.substr(20));
    } catch (const std::runtime_error& e) {
      throw TransportError(std::string("the server's reply failed its check: ") + e.what());
    }
  }

  // Basic sends the credentials with every request; Negotiate authenticates on the first send and
  // then relies on the connection. Any 401 is thrown before the body is read.
  std::string send(const std::string& envelope) {
    Response r;
    if (scheme == "Basic") {
      r = post(envelope, kSoapType, "Basic " + base64_encode(login() + ":" + s.password));
      if (r.status == 401)
        throw TransportError("authentication rejected for " + login() + " (HTTP 401)");
    } else {
      if (!authenticated) authenticate_ntlm();
      if (sealing) {
        r = post(wrap(envelope),
                 std::string("multipart/encrypted;protocol=\"") + kProtocol + "\";boundary=\"" +
                     kBoundary + "\"",
                 std::nullopt);
      } else {
        r = post(envelope, kSoapType, std::nullopt);
      }
      if (r.status == 401) throw TransportError("the server refused the request (HTTP 401)");
    }
    // Sealed connections decrypt the body for every status that reaches this point, so a 500 fault
    // is readable too.
    std::string reply = sealing && r.status != 401 ? unwrap(r) : r.body;
    // HTTP 500 carries a SOAP fault whose body callers inspect, for example for TimedOut; any
    // other status but 200 is a plain TransportError.
    if (r.status == 500) throw SoapFault("SOAP fault", reply);
    if (r.status != 200) throw TransportError("HTTP " + std::to_string(r.status));
    return reply;
  }
};

Transport::Transport(TransportSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {}
// Defined here, where Impl is complete, so the unique_ptr can destroy it.
Transport::~Transport() = default;

std::string Transport::send(const std::string& envelope) { return impl_->send(envelope); }

}  // namespace corvane::detail::winrm
