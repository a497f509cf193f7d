/*
 * Replaces every occurrence of secret values in a text with a fixed run of eight asterisks, taking
 * the values from Secret objects, plain strings or optional secrets.
 */
#include "corvane/secret.hpp"

#include <algorithm>

namespace corvane {

std::size_t Secret::hash() const noexcept { return std::hash<std::optional<std::string>>{}(value_); }

std::ostream& operator<<(std::ostream& os, const Secret& s) { return os << s.str(); }

namespace {

constexpr std::string_view MASK = "********";

std::string replace_all(std::string text, const std::string& needle) {
  std::size_t pos = 0;
  // The search resumes after the inserted mask, so with needle "*" each star becomes one mask, and
  // the search never finds a star inside a mask.
  while ((pos = text.find(needle, pos)) != std::string::npos) {
    text.replace(pos, needle.size(), MASK);
    pos += MASK.size();
  }
  return text;
}

std::string mask_values(std::string_view text, std::vector<std::string> values) {
  // An empty text is returned as is, without sorting the values.
  if (text.empty()) return std::string(text);
  // Longest first, so a secret that contains a shorter one is replaced whole;
  // stable so that equal lengths keep the caller's order.
  std::stable_sort(values.begin(), values.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const auto& value : values) out = replace_all(std::move(out), value);
  return out;
}

void add_value(std::vector<std::string>& values, const std::optional<std::string>& raw) {
  // Empty values are skipped: an empty needle matches at every position, and replace_all would
  // keep inserting masks without end.
  if (raw && !raw->empty()) values.push_back(*raw);
}

}  // namespace

std::string mask(std::string_view text, const std::vector<MaskItem>& secrets) {
  std::vector<std::string> values;
  for (const auto& item : secrets) {
    // Other alternatives of the variant contribute no value.
    if (const auto* s = std::get_if<Secret>(&item)) add_value(values, s->reveal());
    else if (const auto* plain = std::get_if<std::string>(&item)) add_value(values, *plain);
  }
  return mask_values(text, std::move(values));
}

std::string mask(std::string_view text, const std::vector<std::optional<Secret>>& secrets) {
  std::vector<std::string> values;
  for (const auto& s : secrets)
    if (s) add_value(values, s->reveal());
  return mask_values(text, std::move(values));
}

}  // namespace corvane
