#pragma once
// WS-Management over HTTP(S) with libcurl: one kept-alive connection, NTLM
// (sealed bodies over HTTP) or Basic (HTTPS only) authentication.

#include <memory>
#include <optional>
#include <string>

namespace corvane::detail::winrm {

struct TransportSettings {
  std::string endpoint;  // http(s)://host:port/wsman
  std::string user;      // bare user name
  std::string domain;    // empty for none
  std::string password;
  std::string transport = "ntlm";
  std::optional<std::string> ca_file;
  double connect_timeout = 15.0;
  double read_timeout = 60.0;
};

// Raised for every transport failure; never holds a secret.
struct TransportError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A SOAP fault answered with HTTP 500.
struct SoapFault : TransportError {
  SoapFault(const std::string& message, std::string body)
      : TransportError(message), body(std::move(body)) {}
  std::string body;
};

// Standard Base64 decoding; white space is skipped. Throws TransportError on
// any other character outside the alphabet.
std::string base64_decode(const std::string& text);

class Transport {
 public:
  explicit Transport(TransportSettings settings);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends one SOAP envelope and returns the reply envelope (decrypted).
  std::string send(const std::string& envelope);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::detail::winrm
