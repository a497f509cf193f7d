#pragma once
// Perl-style regular expressions typed by users (PCRE2, JIT-compiled where the
// platform allows).

#include <memory>
#include <string>
#include <string_view>

namespace corvane {

class Regex {
 public:
  // Throws std::invalid_argument naming the pattern, the problem and its offset.
  explicit Regex(const std::string& pattern);

  // Whether the pattern is found anywhere in text (a search, not a full match).
  // Safe to call from several threads at once.
  bool search(std::string_view text) const;

  const std::string& pattern() const noexcept { return pattern_; }

 private:
  struct Code;
  std::string pattern_;
  std::shared_ptr<const Code> code_;
};

}  // namespace corvane
