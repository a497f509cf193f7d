/*
 * Converts bytes between encodings and UTF-8, and prepares text for PowerShell. Names that read as
 * UTF-8 after case, hyphen and underscore folding skip iconv and go through a validator. The
 * validator keeps well-formed sequences and turns each bad or truncated one into a single U+FFFD.
 * Every other name goes through iconv in convert, after a few Python-style names are mapped.
 * Decoder checks its encoding once at construction. utf8_to_utf16le reuses the same validator, and
 * base64_encode turns bytes into padded Base64.
 */
#include "encoding.hpp"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace corvane::detail {

namespace {

// These are the UTF-8 bytes of U+FFFD.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The match ignores case, hyphens and underscores, so "UTF-8", "utf_8" and "Utf8" all match, while
// "utf-8-sig" does not.
bool is_utf8_name(std::string enc) {
  std::transform(enc.begin(), enc.end(), enc.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::erase(enc, '-');
  std::erase(enc, '_');
  return enc == "utf8";
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
// Follows the well-formed table of Unicode (no overlongs, no surrogates).
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t* cp = nullptr) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  std::size_t left = s.size() - i;
  if (c < 0x80) {
    if (cp) *cp = c;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  // lo and hi narrow the second byte. After E0 it starts at A0 (no overlongs), after ED it stops
  // at 9F (no surrogates), after F0 it starts at 90, and after F4 it stops at 8F, keeping values
  // up to U+10FFFF. C0, C1, F5 to FF and bare continuation bytes give 0.
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) { len = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) len = 3;
  else if (c == 0xED) { len = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) len = 3;
  else if (c == 0xF0) { len = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else if (c == 0xF4) { len = 4; hi = 0x8F; }
  else return 0;
  // A sequence cut off by the end of the input is invalid.
  if (left < len) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (b(k) < 0x80 || b(k) > 0xBF) return 0;
  if (cp) {
    // Example: E2 82 AC gives 0x02, then (0x02<<6)|0x02 = 0x82, then (0x82<<6)|0x2C = 0x20AC.
    char32_t v = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) v = (v << 6) | (b(k) & 0x3F);
    *cp = v;
  }
  return len;
}

// Bytes of the longest prefix of an invalid sequence at s[i] (at least 1), so
// that a truncated sequence becomes a single U+FFFD.
std::size_t invalid_run(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // want is the length the lead byte promises. Bytes that cannot lead a sequence promise 1.
  std::size_t want = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                     : (c >= 0xF0 && c <= 0xF4) ? 4 : 1;
  std::size_t n = 1;
  while (n < want && i + n < s.size()) {
    // Check the prefix stays well formed with one more byte.
    std::string probe(s.substr(i, n + 1));
    probe.append(want - n - 1, '\x80');
    if (utf8_sequence(probe, 0) == 0) break;
    ++n;
  }
  return n;
}

bool ascii_only(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size(), i = 0;
  // Eight bytes are tested at once, and any set high bit means non-ASCII. memcpy avoids an
  // unaligned read.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) & 0x80) return false;
  return true;
}

std::string decode_utf8(std::string_view s) {
  // All-ASCII input is returned as a copy without the byte-by-byte scan.
  if (ascii_only(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Fast path over ASCII runs.
    std::size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    out.append(s.substr(i, j - i));
    i = j;
    if (i >= s.size()) break;
    std::size_t n = utf8_sequence(s, i);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      i += invalid_run(s, i);
    }
  }
  return out;
}

// Python-style names users type, mapped to what iconv knows.
std::string iconv_name(const std::string& encoding) {
  // Folding is used only for matching. Unmatched names reach iconv exactly as given, so "Latin_1"
  // becomes "ISO-8859-1" while "cp1252" passes through unchanged.
  std::string key = encoding;
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::replace(key.begin(), key.end(), '_', '-');
  if (key == "latin-1" || key == "latin1" || key == "l1" || key == "iso8859-1") return "ISO-8859-1";
  if (key == "ascii" || key == "us-ascii") return "ASCII";
  return encoding;
}

}  // namespace

Decoder::Decoder(const std::string& encoding) : encoding_(encoding), utf8_(is_utf8_name(encoding)) {
  // An unknown non-UTF-8 encoding throws here, at construction, before any bytes are decoded.
  if (!utf8_) check_encoding(encoding);
}

std::string Decoder::operator()(std::string_view bytes) const {
  return utf8_ ? decode_utf8(bytes) : decode(bytes, encoding_);
}

bool all_ascii(std::string_view bytes) { return ascii_only(bytes); }

void check_encoding(const std::string& encoding) {
  if (is_utf8_name(encoding)) return;
  // Opening and closing a converter to UTF-8 is the whole test.
  iconv_t cd = iconv_open("UTF-8", iconv_name(encoding).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::invalid_argument("Unknown encoding: " + encoding);
  iconv_close(cd);
}

namespace {

// Converts with iconv from `from` to `to`; at each sequence the target cannot
// take, `on_invalid` appends a stand-in and returns how many input bytes to skip.
template <class OnInvalid>
std::string convert(std::string_view input, const std::string& to, const std::string& from,
                    const std::string& encoding, OnInvalid on_invalid) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::invalid_argument("Unknown encoding: " + encoding);
  std::string out;
  // Output is built in 64 KiB chunks. E2BIG only means the chunk filled, so the loop appends it
  // and continues.
  std::vector<char> buf(64 * 1024);
  char* in = const_cast<char*>(input.data());
  std::size_t in_left = input.size();
  while (in_left > 0) {
    char* o = buf.data();
    std::size_t o_left = buf.size();
    std::size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf.data(), buf.size() - o_left);
    // Any other error goes to on_invalid. The skip is capped at the bytes left so in_left cannot
    // wrap. The call with null arguments resets the converter's shift state before going on.
    if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
      std::size_t skip = std::min(on_invalid(out, std::string_view(in, in_left)), in_left);
      in += skip;
      in_left -= skip;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::string decode(std::string_view bytes, const std::string& encoding) {
  if (is_utf8_name(encoding)) return decode_utf8(bytes);
  // An invalid or truncated byte becomes U+FFFD.
  return convert(bytes, "UTF-8", iconv_name(encoding), encoding,
                 [](std::string& out, std::string_view) -> std::size_t {
                   out.append(kReplacement);
                   // One byte is skipped per replacement, so each undecodable byte gets its own
                   // U+FFFD. The UTF-8 path instead merges a truncated sequence into one.
                   return 1;
                 });
}

std::string encode(std::string_view text, const std::string& encoding) {
  if (is_utf8_name(encoding)) return std::string(text);
  // A character the target cannot hold becomes one "?".
  return convert(text, iconv_name(encoding), "UTF-8", encoding,
                 [](std::string& out, std::string_view rest) -> std::size_t {
                   out.push_back('?');
                   // The lead byte and its continuation bytes are skipped together, so one
                   // character gives one "?". For example, "é" (C3 A9) into ASCII becomes "?".
                   std::size_t skip = 1;
                   while (skip < rest.size() && (static_cast<unsigned char>(rest[skip]) & 0xC0) == 0x80) ++skip;
                   return skip;
                 });
}

std::string utf8_to_utf16le(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  // The low byte is written first, which is little-endian.
  auto put = [&](char16_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t n = utf8_sequence(text, i, &cp);
    if (!n) {
      cp = 0xFFFD;
      n = invalid_run(text, i);
    }
    i += n;
    // Example: U+1F600 minus 0x10000 is 0xF600, giving D800+0x3D = D83D and DC00+0x200 = DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(static_cast<char16_t>(0xD800 + (cp >> 10)));
      put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      put(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each full group of three bytes forms 24 bits, which become four 6-bit alphabet indices.
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                      (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One leftover byte gives two characters and "=="; "M" (0x4D) gives indices 19 and 16, so
  // "TQ==". Two leftover bytes give three characters and "=".
  if (rest) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace corvane::detail
