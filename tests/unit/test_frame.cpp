// The handler frame without a server: construction, text form, safe mode,
// log emission and masking; the PowerShell encoding, output decoding and the
// algorithm lists.

#include <gtest/gtest.h>

#include <mutex>

#include "ssh/handler_access.hpp"
#include "corvane/corvane.hpp"
#include "encoding.hpp"
#include "ssh/algorithms.hpp"

using namespace corvane;

namespace {
// Collects every log line the handler emits. The callback captures `this`, so each test declares
// its Lines before the handler that holds the callback.
struct Lines {
  std::vector<std::string> got;
  LogCallback callback() {
    return [this](const std::string& l) { got.push_back(l); };
  }
};

// One retry with no backoff, no automatic reconnect and no diagnosis, so a call on an unconnected
// handler fails at once and in a fixed way.
SSHConfig offline(int port = 1) {
  // Port 1 on loopback: nothing listens, nothing is ever reached.
  return SSHConfig{.host = "127.0.0.1", .port = port, .max_retries = 1, .retry_backoff = 0,
                   .auto_reconnect = false, .diagnose_on_failure = false};
}
}  // namespace

TEST(Handler, ConstructionDoesNotConnectAndTextForm) {
  SSHHandler h(offline(2222));
  EXPECT_FALSE(h.is_connected());
  EXPECT_EQ(detail::HandlerAccess::session(h), nullptr);
  EXPECT_EQ(h.str(), "<SSHHandler None@127.0.0.1:2222 disconnected>");
  auto cfg = offline();
  cfg.domain = "CORP";
  cfg.username = "alice";
  EXPECT_EQ(SSHHandler(cfg).str(), "<SSHHandler CORP\\alice@127.0.0.1:1 disconnected>");
  // Pins the library version constant, so this line must change with every release.
  EXPECT_STREQ(VERSION, "0.19.1");
}

// With auto_reconnect off, run throws SSHNotConnectedError by default. With safe set on the call,
// it instead returns a failed OperationResult and logs an ERROR line with the same message.
TEST(Handler, NotConnectedInBothModes) {
  Lines lines;
  SSHHandler h(offline(), {.log_callback = lines.callback()});
  // Captures the thrown message as a string so that the text can be compared after the try block.
  auto e = [&] {
    try {
      h.run("true");
    } catch (const SSHNotConnectedError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  }();
  EXPECT_EQ(e, "Not connected (auto_reconnect disabled).");

  auto r = h.run("true", {.safe = true});
  EXPECT_FALSE(r);
  EXPECT_EQ(r.action, "run");
  EXPECT_EQ(r.str(), "<OperationResult run error=SSHNotConnectedError('Not connected (auto_reconnect disabled).')>");
  ASSERT_FALSE(lines.got.empty());
  EXPECT_EQ(lines.got.back(), "[ERROR] run failed: Not connected (auto_reconnect disabled).");

  // A never-connected handler disconnects silently, any number of times.
  std::size_t before = lines.got.size();
  h.disconnect();
  h.close();
  EXPECT_EQ(lines.got.size(), before);
}

// The secret "pw" also occurs inside "pwpw-longer". Both must come out as one whole mask, which
// needs the longer secret replaced first. Secrets of the jump host are masked as well.
TEST(Handler, EmitMasksEverySecretOfBothHops) {
  auto jump = std::make_shared<SSHConfig>(offline());
  jump->password = "jumpsecret";
  jump->key_passphrase = "jump-phrase";
  auto cfg = offline();
  cfg.password = "pw";
  cfg.key_passphrase = "pwpw-longer";
  cfg.jump_host = jump;
  Lines lines;
  SSHHandler h(cfg, {.log_callback = lines.callback(), .quiet = true});
  detail::HandlerAccess::emit(h, LogLevel::Debug, "a pwpw-longer b jumpsecret c jump-phrase d pw e");
  ASSERT_EQ(lines.got.size(), 1u);
  // DEBUG reaches the callback whatever the console threshold.
  EXPECT_EQ(lines.got[0], "[DEBUG] a ******** b ******** c ******** d ******** e");

  // A log callback that throws must not let the exception escape emit.
  SSHHandler throwing(cfg, {.log_callback = [](const std::string&) { throw 42; }});
  EXPECT_NO_THROW(detail::HandlerAccess::emit(throwing, LogLevel::Warning, "still fine"));
}

// The handler-wide safe flag turns any exception from the guarded body into a failed result. The
// result keeps the original exception, so unwrap rethrows it with its own type.
TEST(Handler, SafeModeWrapsAnyError) {
  Lines lines;
  SSHHandler h(offline(), {.log_callback = lines.callback(), .safe = true});
  // std::nullopt as the per-call safe flag means the handler-wide setting applies.
  auto r = detail::HandlerAccess::guard(h, "custom", std::nullopt, []() -> int { throw std::invalid_argument("bad input"); });
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error_message(), "bad input");
  EXPECT_THROW(r.unwrap(), std::invalid_argument);
  EXPECT_EQ(lines.got.back(), "[ERROR] custom failed: bad input");
  auto ok = detail::HandlerAccess::guard(h, "custom", std::nullopt, [] { return 7; });
  EXPECT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  EXPECT_EQ(ok.str(), "<OperationResult custom ok value=7>");
  // An explicit false on the call overrides the handler's safe mode and lets the error propagate.
  EXPECT_THROW(detail::HandlerAccess::guard(h, "custom", false, []() -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
}

// The script is encoded as UTF-16LE and then as Base64. An empty script gives an empty string, and
// a quote passes through unchanged.
TEST(PsEncode, Utf16LeBase64) {
  struct Case {
    const char* script;
    const char* encoded;
  };
  for (auto c : {Case{"", ""}, Case{"Get-Date", "RwBlAHQALQBEAGEAdABlAA=="},
                 Case{"\u00e9", "6QA="}, Case{"a'b", "YQAnAGIA"},
                 Case{"\xF0\x9F\x98\x80", "PdgA3g=="}}) {
    EXPECT_EQ(SSHHandler::_ps_encode(c.script), c.encoded) << c.script;
  }
}

// Each invalid byte sequence is replaced with U+FFFD. A truncated sequence gives one replacement,
// while overlong and surrogate forms give one replacement per byte.
TEST(Decode, InvalidUtf8BecomesReplacementCharacters) {
  const std::string R = "\uFFFD";
  struct Case {
    std::string in, out;
  };
  for (const auto& c : {Case{"plain", "plain"}, Case{"a\xff" "b", "a" + R + "b"},
                        Case{"\xe2\x82", R},                  // truncated: one replacement
                        Case{"\xc0\xaf", R + R},              // overlong
                        Case{"\xed\xa0\x80", R + R + R},      // surrogate
                        Case{"\xe2\x82\xac", "\u20ac"}}) {
    EXPECT_EQ(detail::decode(c.in, "utf-8"), c.out);
  }
  EXPECT_EQ(detail::decode("caf\xe9", "latin-1"), "caf\u00e9");
  // "UTF_8" is accepted as a spelling of UTF-8, so the lone 0xE9 byte is invalid and gets
  // replaced. Under latin-1 the same byte maps to é.
  EXPECT_EQ(detail::decode("caf\xe9", "UTF_8"), "caf" + R);
  EXPECT_THROW(detail::check_encoding("klingon"), std::invalid_argument);
}

// algorithms_for(true) returns each category's defaults followed by the legacy names, so each
// list's length is exactly the sum of the two.
TEST(Algorithms, LegacyNamesAreAppendedOnceAfterTheDefaults) {
  const auto& defaults = detail::default_algorithms();
  auto lists = detail::algorithms_for(true);
  const auto& legacy = detail::legacy_algorithms();
  auto check = [](const std::vector<std::string>& list, const std::vector<std::string>& front,
                  const std::vector<std::string>& tail) {
    ASSERT_EQ(list.size(), front.size() + tail.size());
    EXPECT_TRUE(std::equal(front.begin(), front.end(), list.begin()));
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), list.begin() + front.size()));
  };
  check(lists.kex, defaults.kex, legacy.kex);
  check(lists.hostkeys, defaults.hostkeys, legacy.hostkeys);
  check(lists.ciphers, defaults.ciphers, legacy.ciphers);
  check(lists.macs, defaults.macs, legacy.macs);

  // without drops the named entries from the named category only. An unknown category name is
  // ignored, and other categories stay equal.
  auto trimmed = detail::without(lists, {{"ciphers", {"aes128-cbc", "chacha20-poly1305@openssh.com"}},
                                         {"unknown-category", {"x"}}});
  EXPECT_EQ(std::count(trimmed.ciphers.begin(), trimmed.ciphers.end(), "aes128-cbc"), 0);
  // The count drops by 2, so both removed names must be present in the combined cipher list.
  EXPECT_EQ(trimmed.ciphers.size(), lists.ciphers.size() - 2);
  EXPECT_EQ(trimmed.kex, lists.kex);
}

TEST(OperationResultValue, DereferencingATemporaryKeepsTheValue) {
  auto make = [] { return OperationResult<std::vector<std::string>>::ok("listdir", {"a", "b"}); };
  std::vector<std::string> seen;
  for (auto& name : *make()) seen.push_back(name);  // the temporary's value is moved out first
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}
