#pragma once
// Password and passphrase wrapper whose text forms never show the content.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace corvane {

class Secret {
 public:
  Secret() = default;  // holds nothing
  Secret(std::nullopt_t) {}
  Secret(std::string value) : value_(std::move(value)) {}
  Secret(std::string_view value) : value_(std::string(value)) {}
  Secret(const char* value) {
    if (value) value_ = std::string(value);
  }

  // The only way to read the value; call it at the point of use.
  const std::optional<std::string>& reveal() const noexcept { return value_; }
  bool is_empty() const noexcept { return !value_ || value_->empty(); }
  explicit operator bool() const noexcept { return !is_empty(); }

  std::string str() const { return "********"; }
  std::string repr() const { return "Secret('********')"; }

  friend bool operator==(const Secret& a, const Secret& b) { return a.value_ == b.value_; }
  // Never equal to anything else, in particular not to the text it holds (which
  // would otherwise convert implicitly and compare equal).
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Secret>)
  friend bool operator==(const Secret&, const T&) noexcept {
    return false;
  }
  std::size_t hash() const noexcept;

 private:
  std::optional<std::string> value_;
};

std::ostream& operator<<(std::ostream& os, const Secret& s);

// Absent stays absent, a Secret stays itself, anything else becomes a Secret of
// its text (the empty text gives an empty Secret, not absent).
inline std::optional<Secret> coerce_secret(std::nullopt_t) { return std::nullopt; }
inline std::optional<Secret> coerce_secret(const Secret& s) { return s; }
inline std::optional<Secret> coerce_secret(const std::optional<Secret>& s) { return s; }
inline std::optional<Secret> coerce_secret(std::string_view v) { return Secret(v); }
inline std::optional<Secret> coerce_secret(const std::string& v) { return Secret(v); }
inline std::optional<Secret> coerce_secret(const char* v) {
  return v ? std::optional<Secret>(Secret(v)) : std::nullopt;
}

// One secret for mask(): a Secret, a plain text, or absent.
using MaskItem = std::variant<std::monostate, Secret, std::string>;

// Replaces every occurrence of every non-empty secret with "********"; longer
// secrets first so no fragment of a longer one survives.
std::string mask(std::string_view text, const std::vector<MaskItem>& secrets);
std::string mask(std::string_view text, const std::vector<std::optional<Secret>>& secrets);

}  // namespace corvane

template <>
struct std::hash<corvane::Secret> {
  std::size_t operator()(const corvane::Secret& s) const noexcept { return s.hash(); }
};
