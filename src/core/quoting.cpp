/*
 * Quotes text for a POSIX shell word and for the inside of a PowerShell single-quoted literal,
 * each with a single pass over the input.
 */
#include "quoting.hpp"

namespace corvane::detail {

namespace {
bool shell_safe(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
}
}  // namespace

std::string posix_quote(std::string_view text) {
  // An empty text is never plain, so it comes out as '' and still counts as one shell word.
  bool plain = !text.empty();
  for (char c : text) plain = plain && shell_safe(c);
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    // Closes the quote, adds a double-quoted ', and reopens: it's becomes 'it'"'"'s'.
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  return out + "'";
}

std::string ps_quote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (std::size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c == '\'') {
      out += "''";
      continue;
    }
    // U+2018..U+201B are E2 80 98..9B in UTF-8; PowerShell closes a string on them too.
    if (c == 0xE2 && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x80) {
      unsigned char last = static_cast<unsigned char>(value[i + 2]);
      if (last >= 0x98 && last <= 0x9B) {
        out.append(value.substr(i, 3));
        out.append(value.substr(i, 3));
        i += 2;
        continue;
      }
    }
    out += value[i];
  }
  return out;
}

}  // namespace corvane::detail
