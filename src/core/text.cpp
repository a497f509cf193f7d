#include "corvane/text.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace corvane {

namespace {

constexpr char ESC = '\x1b';
constexpr char BEL = '\x07';

template <class... Args>
std::string to_chars_string(double value, Args... args) {
  char buf[400];  // large enough for any double in fixed notation with a few decimals
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, args...);
  if (ec != std::errc()) return std::string("nan");
  return std::string(buf, end);
}

std::string fixed(double value, int decimals) {
  return to_chars_string(value, std::chars_format::fixed, decimals);
}

// Length of the escape sequence starting at text[pos] (which is ESC), or 0 when
// none of the three alternatives fits. The alternatives are tried in order.
std::size_t escape_length(std::string_view text, std::size_t pos) {
  const std::size_t n = text.size();
  std::size_t i = pos + 1;
  if (i >= n) return 0;
  const auto c = static_cast<unsigned char>(text[i]);

  // Operating-system command: "]" ... BEL, or "]" ... ESC "\".
  if (c == ']') {
    std::size_t j = i + 1;
    while (j < n && text[j] != BEL && text[j] != ESC) ++j;
    if (j < n && text[j] == BEL) return j + 1 - pos;
    if (j + 1 < n && text[j] == ESC && text[j + 1] == '\\') return j + 2 - pos;
    // An unterminated command falls through: "]" is also a one-character escape.
  }

  // One character in "@".."Z" or "\".."_".
  if ((c >= 0x40 && c <= 0x5A) || (c >= 0x5C && c <= 0x5F)) return 2;

  // Control sequence: "[" parameters* intermediates* final. The three character
  // classes are disjoint, so greedy runs never need to give anything back.
  if (c == '[') {
    std::size_t j = i + 1;
    while (j < n && static_cast<unsigned char>(text[j]) >= 0x30 &&
           static_cast<unsigned char>(text[j]) <= 0x3F)
      ++j;
    while (j < n && static_cast<unsigned char>(text[j]) >= 0x20 &&
           static_cast<unsigned char>(text[j]) <= 0x2F)
      ++j;
    if (j < n && static_cast<unsigned char>(text[j]) >= 0x40 &&
        static_cast<unsigned char>(text[j]) <= 0x7E)
      return j + 1 - pos;
  }
  return 0;
}

// Carriage return and the stray control characters; tab and line feed stay.
bool is_removed_control(unsigned char c) {
  return c <= 0x08 || c == 0x0B || c == 0x0C || c == 0x0D || (c >= 0x0E && c <= 0x1F) ||
         c == 0x7F;
}

bool is_trim_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_path_separator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

}  // namespace

std::string quoted(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';

  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == quote || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  out += quote;
  return out;
}

std::string repr_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // The shortest round-trip digits decide the exponent; positional notation is
  // used for exponents -4..15 and scientific outside, so that ordinary values
  // (durations, timestamps) always show a decimal point.
  const std::string sci = to_chars_string(value, std::chars_format::scientific);
  const auto epos = sci.find('e');
  const int exponent = std::atoi(sci.c_str() + epos + 1);
  if (exponent < -4 || exponent >= 16) return sci;

  std::string out = to_chars_string(value, std::chars_format::fixed);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string_view repr_bool(bool value) { return value ? "True" : "False"; }

std::string fixed2(double value) { return fixed(value, 2); }

std::string human_size(double value) {
  static constexpr const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  for (const char* unit : units) {
    if (std::fabs(value) < 1024.0) return fixed(value, 1) + unit;
    value /= 1024.0;
  }
  return fixed(value, 1) + "PB";
}

std::string strip_ansi(std::string_view text) {
  // Most console lines hold nothing to remove: copy them in one go.
  std::size_t i = 0;
  while (i < text.size() && !is_removed_control(static_cast<unsigned char>(text[i]))) ++i;
  if (i == text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  out.reserve(text.size());
  while (i < text.size()) {
    const char ch = text[i];
    if (ch == ESC) {
      if (std::size_t len = escape_length(text, i)) {
        i += len;
        continue;
      }
      // An ESC that starts no sequence is itself a stray control character.
    }
    if (!is_removed_control(static_cast<unsigned char>(ch))) out += ch;
    ++i;
  }
  return out;
}

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_trim_space(text[begin])) ++begin;
  while (end > begin && is_trim_space(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string expand_user(std::string_view path) {
  // Only "~" on its own or before a separator; "~name" is left as given.
  if (path.empty() || path[0] != '~') return std::string(path);
  if (path.size() > 1 && !is_path_separator(path[1])) return std::string(path);
  return home_dir() + std::string(path.substr(1));
}

std::string home_dir() {
#ifdef _WIN32
  if (const char* profile = std::getenv("USERPROFILE"); profile && *profile) return profile;
  const char* drive = std::getenv("HOMEDRIVE");
  const char* home_path = std::getenv("HOMEPATH");
  if (drive && home_path) return std::string(drive) + home_path;
  return std::string();
#else
  if (const char* home = std::getenv("HOME"); home && *home) return home;

  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == ERANGE)
    buf.resize(buf.size() * 2);
  if (result && result->pw_dir) return result->pw_dir;
  return std::string();
#endif
}

}  // namespace corvane
