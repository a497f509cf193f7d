#pragma once
// Text helpers shared by every record: quoted and debug forms, the human-size
// rule and console clean-up.

#include <string>
#include <string_view>

namespace corvane {

// The one word printed for an absent value in every text form and message.
inline constexpr std::string_view ABSENT = "None";

// Quoted form: single quotes (double quotes when the text holds a single quote
// and no double quote), backslash escapes for the quote, backslash, \n \r \t
// and \xNN for other control characters.
std::string quoted(std::string_view text);
// Exact matches, so that unqualified calls with a std::string or a literal pick
// this function over std::quoted, which argument-dependent lookup also finds.
inline std::string quoted(const std::string& text) { return quoted(std::string_view(text)); }
inline std::string quoted(std::string& text) { return quoted(std::string_view(text)); }
inline std::string quoted(const char* text) { return quoted(std::string_view(text)); }

// Shortest decimal form with at least one decimal digit: 0.5, 2.0, 1e+16.
std::string repr_float(double value);

// "True" / "False".
std::string_view repr_bool(bool value);

// Two decimals, as in "{x:.2f}".
std::string fixed2(double value);

// 0 -> "0.0B", 1536 -> "1.5KB", 1048575 -> "1024.0KB", 2^50 -> "1.0PB".
std::string human_size(double value);

// Removes terminal escape sequences, carriage returns and stray control
// characters (tab and line feed stay).
std::string strip_ansi(std::string_view text);

// Trims blanks, tabs and line breaks at both ends.
std::string trim(std::string_view text);

// A leading "~" becomes the current user's home directory.
std::string expand_user(std::string_view path);

// The current user's home directory.
std::string home_dir();

}  // namespace corvane
