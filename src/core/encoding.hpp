#pragma once
// Text decoding of remote output and the PowerShell command encoding.

#include <string>
#include <string_view>

namespace corvane::detail {

// Decodes bytes in `encoding` into UTF-8; invalid sequences become U+FFFD.
// "utf-8" is handled here, other names through iconv. Throws
// std::invalid_argument for an encoding iconv does not know.
std::string decode(std::string_view bytes, const std::string& encoding);

// Encodes UTF-8 text in `encoding` (characters it cannot hold become "?").
// Throws std::invalid_argument for an unknown encoding.
std::string encode(std::string_view text, const std::string& encoding);

// A decoder with its encoding resolved once, for decoding many small pieces.
class Decoder {
 public:
  explicit Decoder(const std::string& encoding);  // throws std::invalid_argument
  std::string operator()(std::string_view bytes) const;
  // Whether pure ASCII input decodes to itself (true for UTF-8).
  bool ascii_is_identity() const noexcept { return utf8_; }

 private:
  std::string encoding_;
  bool utf8_;
};

// Whether every byte is below 0x80.
bool all_ascii(std::string_view bytes);

// Throws std::invalid_argument when `encoding` is unknown.
void check_encoding(const std::string& encoding);

// UTF-8 -> UTF-16LE (invalid input sequences become U+FFFD).
std::string utf8_to_utf16le(std::string_view text);

// Standard Base64 with "=" padding and no line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace corvane::detail
