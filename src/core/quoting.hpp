#pragma once
// The library's one way to quote text for a POSIX shell and for PowerShell.

#include <string>
#include <string_view>

namespace corvane::detail {

// A POSIX shell word: unchanged when made only of letters, digits and
// @%+=:,./-_, else in single quotes with each ' written as '"'"'.
std::string posix_quote(std::string_view text);

// The content of a PowerShell single-quoted literal: every ' doubled, and
// the typographic quotes U+2018..U+201B too, since PowerShell ends a
// single-quoted string on them as well.
std::string ps_quote(std::string_view value);

}  // namespace corvane::detail
