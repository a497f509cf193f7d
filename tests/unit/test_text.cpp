// Text helpers: quoted and float forms, the human-size rule, console clean-up
// and home-directory expansion.

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "corvane/text.hpp"

namespace corvane {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

TEST(Quoted, ChoosesQuoteAndEscapes) {
  const Case cases[] = {
      {"abc", "'abc'"},
      {"", "''"},
      {"it's", "\"it's\""},                     // single quote only: double quotes
      {"say \"hi\"", "'say \"hi\"'"},           // double quote only: stays single
      {"it's \"x\"", "'it\\'s \"x\"'"},         // both: single, escaped
      {"a\\b", "'a\\\\b'"},
      {"a\nb\tc\r", "'a\\nb\\tc\\r'"},
      {std::string("\x01\x1b\x7f", 3), "'\\x01\\x1b\\x7f'"},
      {std::string("a\0b", 3), "'a\\x00b'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},       // UTF-8 passes through
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.input), c.expected) << c.input;
}

TEST(ReprFloat, ShortestFormWithADecimalDigit) {
  const std::pair<double, std::string> cases[] = {
      {0.5, "0.5"},
      {2.0, "2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-3.25, "-3.25"},
      {100000.0, "100000.0"},
      {1700000000.0, "1700000000.0"},  // a timestamp keeps positional notation
      {1712345678.125, "1712345678.125"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(repr_float(value), expected);
  EXPECT_EQ(repr_float(1.0 / 0.0), "inf");
  EXPECT_EQ(repr_float(-1.0 / 0.0), "-inf");
  EXPECT_EQ(repr_float(std::nan("")), "nan");
}

TEST(Fixed2, TwoDecimalsCorrectlyRounded) {
  EXPECT_EQ(fixed2(0.0), "0.00");
  EXPECT_EQ(fixed2(0.305), "0.30");  // stored value is just below 0.305
  EXPECT_EQ(fixed2(0.125), "0.12");  // exact tie goes to the even digit
  EXPECT_EQ(fixed2(12.3456), "12.35");
  EXPECT_EQ(fixed2(-1.5), "-1.50");
  EXPECT_EQ(repr_bool(true), "True");
  EXPECT_EQ(repr_bool(false), "False");
}

TEST(HumanSize, UnitsRoundingAndSign) {
  const std::pair<double, std::string> cases[] = {
      {0, "0.0B"},
      {1023, "1023.0B"},
      {1024, "1.0KB"},
      {1536, "1.5KB"},
      {1048575, "1024.0KB"},  // below 1024 KB before rounding
      {1048576, "1.0MB"},
      {1572864, "1.5MB"},
      {1073741824, "1.0GB"},
      {1099511627776.0, "1.0TB"},
      {1125899906842624.0, "1.0PB"},
      {1152921504606846976.0, "1024.0PB"},  // nothing beyond PB
      {-2048, "-2.0KB"},
      {-1, "-1.0B"},
      {0.25, "0.2B"},  // exact tie: even digit
      {0.35, "0.3B"},  // stored value is below 0.35
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(human_size(value), expected) << value;
}

TEST(StripAnsi, RemovesSequencesAndControls) {
  const std::string E = "\x1b";
  const Case cases[] = {
      {"", ""},
      {"plain text\twith tab\n", "plain text\twith tab\n"},
      {E + "]0;user@host: ~\x07prompt$ ", "prompt$ "},
      {E + "]2;title" + E + "\\after", "after"},  // OSC ended by ESC backslash
      {E + "[1;32mgreen" + E + "[0m", "green"},
      {"a\r\nb", "a\nb"},
      {"a\rb", "ab"},
      {E + "(B", "(B"},  // charset selection: only the ESC goes
      {E + "[?25h" + E + "[2 q" + E + "[K", ""},  // private params, intermediate
      {E + "M" + E + "_" + E + "@", ""},           // single-character escapes
      {E + "a", "a"},                             // lower case matches nothing
      {E + "[12", "[12"},                         // unfinished control sequence
      {"end" + E, "end"},
      {E + E + "[0mx", "x"},
      // An unterminated OSC is the one-character escape ESC "]"; the rest stays.
      {E + "]0;title", "0;title"},
      {E + "]0;ti" + E + "[1mX", "0;tiX"},
      {std::string("a\x00\x08\x0b\x0c\x0e\x1f\x7f" "b", 10), "ab"},
      {"caf\xc3\xa9 \xe2\x80\xa6", "caf\xc3\xa9 \xe2\x80\xa6"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_ansi(c.input), c.expected) << quoted(c.input);
}

TEST(Trim, WhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim(" \t\r\n hello world \n\t "), "hello world");
  EXPECT_EQ(trim(" \n\t "), "");
  EXPECT_EQ(trim("x"), "x");
}

class ScopedHome {
 public:
  explicit ScopedHome(const char* value) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", value, 1);
  }
  ~ScopedHome() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

TEST(ExpandUser, LeadingTildeOnly) {
  ScopedHome home("/home/tester");
  EXPECT_EQ(home_dir(), "/home/tester");
  EXPECT_EQ(expand_user("~"), "/home/tester");
  EXPECT_EQ(expand_user("~/.ssh/id_ed25519"), "/home/tester/.ssh/id_ed25519");
  EXPECT_EQ(expand_user("/etc/~/x"), "/etc/~/x");
  EXPECT_EQ(expand_user("keys/~"), "keys/~");
  EXPECT_EQ(expand_user(""), "");
}

TEST(ExpandUser, FallsBackToAccountDatabase) {
  ScopedHome home("");
  EXPECT_FALSE(home_dir().empty());
}

}  // namespace
}  // namespace corvane
