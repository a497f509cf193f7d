// Result records, the error tree, Secret and masking, and the settings records.

#include <cstdlib>
#include <sstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/config.hpp"
#include "corvane/errors.hpp"
#include "corvane/results.hpp"
#include "corvane/secret.hpp"

namespace corvane {
namespace {

// Keeps the keys in iteration order, so the tests below also check the field order of as_dict.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  return keys;
}

// ---- CommandResult ----------------------------------------------------------

TEST(CommandResult, SuccessWithEmptyOutput) {
  // The duration is printed with two decimals, so 0.004 shows as 0.00s.
  CommandResult r{.command = "true", .exit_code = 0, .stdout_text = "", .stderr_text = "",
                  .duration = 0.004};
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(static_cast<bool>(r));
  EXPECT_EQ(r.text(), "");
  EXPECT_EQ(r.str(), "$ true  [ok, 0.00s]");
}

TEST(CommandResult, FailureStatusInTextForm) {
  // Any nonzero exit code, negative ones included, counts as failure and is shown as it is.
  const std::pair<int, std::string> cases[] = {
      {1, "$ cmd  [FAILED (exit 1), 0.12s]"},
      {-1, "$ cmd  [FAILED (exit -1), 0.12s]"},
      {255, "$ cmd  [FAILED (exit 255), 0.12s]"},
  };
  for (const auto& [code, expected] : cases) {
    CommandResult r{.command = "cmd", .exit_code = code, .duration = 0.123};
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(static_cast<bool>(r));
    EXPECT_EQ(r.str(), expected);
  }
}

TEST(CommandResult, TextDictAndDebugForm) {
  // started_at defaults to the time of construction, so it must lie between two readings of
  // epoch_now.
  const double before = epoch_now();
  CommandResult fresh{.command = "x", .exit_code = 0};
  EXPECT_GE(fresh.started_at, before);
  EXPECT_LE(fresh.started_at, epoch_now());

  CommandResult r{.command = "uname -a", .exit_code = 0, .stdout_text = "\n  Linux box\t\r\n",
                  .stderr_text = "warn", .duration = 0.5, .host = "10.0.0.5",
                  .started_at = 1700000000.25};
  // text() trims leading and trailing whitespace, including tabs and CR. as_dict keeps the raw
  // stdout.
  EXPECT_EQ(r.text(), "Linux box");

  const Json d = r.as_dict();
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"command", "exit_code", "stdout", "stderr",
                                                  "duration", "host", "started_at"}));
  EXPECT_EQ(d["stdout"], "\n  Linux box\t\r\n");
  EXPECT_EQ(d["exit_code"], 0);
  EXPECT_DOUBLE_EQ(d["started_at"].get<double>(), 1700000000.25);

  // repr escapes control characters and quotes strings with single quotes.
  EXPECT_EQ(r.repr(),
            "CommandResult(command='uname -a', exit_code=0, stdout='\\n  Linux box\\t\\r\\n', "
            "stderr='warn', duration=0.5, host='10.0.0.5', started_at=1700000000.25)");
}

// ---- TransferResult ---------------------------------------------------------

TEST(TransferResult, TextForms) {
  struct Case {
    TransferResult r;
    std::string expected;
  };
  // Sizes use 1024-based units. For example, 1572864 B is 1.5MB, and 1572864 / 0.8 s = 1966080
  // B/s, which is about 1.875MB/s and prints as 1.9MB/s. In the second case, 348365 B is 340.2KB.
  // The file count is printed whenever it is given, even when it is 0.
  const Case cases[] = {
      {{"a.bin", "/tmp/a.bin", "push", "sftp", 1572864, 0.8},
       "Uploaded a.bin -> /tmp/a.bin  (1.5MB in 0.80s, 1.9MB/s)"},
      {{"/var/log/app", "logs", "pull", "scp", 348365, 1.2, 12},
       "Downloaded /var/log/app -> logs  (12 files, 340.2KB in 1.20s, 283.5KB/s)"},
      {{"empty", "/tmp/empty", "push", "sftp", 0, 0.0, 0},
       "Uploaded empty -> /tmp/empty  (0 files, 0.0B in 0.00s, 0.0B/s)"},
      {{"x", "y", "weird", "ftp", 10, 1.0},  // anything but "push" is a download
       "Downloaded x -> y  (10.0B in 1.00s, 10.0B/s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r.str(), c.expected);
}

TEST(TransferResult, SpeedAndDict) {
  // A zero duration gives a speed of 0 rather than a division by zero.
  TransferResult instant{"a", "b", "push", "sftp", 4096, 0.0};
  EXPECT_EQ(instant.speed_bps(), 0.0);
  EXPECT_EQ(instant.human_speed(), "0.0B/s");
  EXPECT_EQ(instant.human_size(), "4.0KB");

  // 3000 B / 1.5 s = 2000 B/s. In 1024-based units that is about 1.95KB/s, which is shown as
  // 2.0KB/s.
  TransferResult r{"a", "b", "pull", "scp", 3000, 1.5, 2};
  EXPECT_DOUBLE_EQ(r.speed_bps(), 2000.0);
  const Json d = r.as_dict();
  EXPECT_EQ(keys_of(d),
            (std::vector<std::string>{"source", "dest", "direction", "protocol", "size_bytes",
                                      "duration", "files", "speed_bps", "human_speed"}));
  EXPECT_DOUBLE_EQ(d["speed_bps"].get<double>(), 2000.0);
  EXPECT_EQ(d["human_speed"], "2.0KB/s");
  EXPECT_EQ(d["files"], 2);
  EXPECT_EQ(r.repr(),
            "TransferResult(source='a', dest='b', direction='pull', protocol='scp', "
            "size_bytes=3000, duration=1.5, files=2)");
}

// ---- ShellResult and OperationResult ----------------------------------------

TEST(ShellResult, TextFormAndTruth) {
  // The fields are the output, the matched prompt (optional), timed_out and the duration. Booleans
  // print as True and False, and a missing match prints as None.
  ShellResult found{"root@box:~# ", "# ", false, 0.123};
  EXPECT_TRUE(static_cast<bool>(found));
  EXPECT_EQ(found.str(), "<ShellResult matched='# ' timed_out=False dur=0.12s>");

  ShellResult waited{"partial", std::nullopt, true, 5.0};
  EXPECT_FALSE(static_cast<bool>(waited));
  EXPECT_EQ(waited.str(), "<ShellResult matched=None timed_out=True dur=5.00s>");
}

TEST(OperationResult, UnwrapAndTextForms) {
  auto ok = OperationResult<CommandResult>::ok(
      "run", CommandResult{.command = "id", .exit_code = 0, .duration = 2.0, .started_at = 1.0});
  EXPECT_TRUE(static_cast<bool>(ok));
  EXPECT_EQ(ok->command, "id");
  EXPECT_EQ(ok.str(),
            "<OperationResult run ok value=CommandResult(command='id', exit_code=0, stdout='', "
            "stderr='', duration=2.0, host='', started_at=1.0)>");
  // Unit prints as None. Vectors print in list form with quoted strings, and an engaged optional
  // prints its contained value.
  EXPECT_EQ(OperationResult<Unit>::ok("disconnect", Unit{}).str(),
            "<OperationResult disconnect ok value=None>");
  // Containers nest in any order.
  EXPECT_EQ(OperationResult<std::vector<std::string>>::ok("listdir", {"a", "b"}).str(),
            "<OperationResult listdir ok value=['a', 'b']>");
  EXPECT_EQ((OperationResult<std::optional<std::vector<int>>>::ok("x", std::vector<int>{1})).str(),
            "<OperationResult x ok value=[1]>");

  // A failed result keeps the exception. unwrap rethrows it with its original type, and str shows
  // its kind and message.
  auto held = OperationResult<int>::failed(
      "connect", std::make_exception_ptr(SSHTimeoutError("timed out after 2.0s")));
  EXPECT_FALSE(static_cast<bool>(held));
  EXPECT_THROW(held.unwrap(), SSHTimeoutError);
  EXPECT_EQ(held.error_message(), "timed out after 2.0s");
  EXPECT_EQ(held.str(), "<OperationResult connect error=SSHTimeoutError('timed out after 2.0s')>");

  // Without a captured error the generic failure is not part of the SSHError tree.
  auto bare = OperationResult<int>::failed("connect", nullptr);
  try {
    bare.unwrap();
    FAIL() << "unwrap must throw";
  } catch (const SSHError&) {
    FAIL() << "the generic failure must not be an SSHError";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "connect failed");
  }
}

// ---- errors -----------------------------------------------------------------

TEST(SSHCommandError, TwoLineMessage) {
  // The message has two lines: the exit code and quoted command, then stderr trimmed of
  // surrounding blank lines and spaces.
  CommandResult r{.command = "ls /nope", .exit_code = 2,
                  .stderr_text = "\n  ls: cannot access '/nope'\n\n"};
  SSHCommandError e("ls /nope", r);
  EXPECT_STREQ(e.what(),
               "Command failed (exit=2): 'ls /nope'\nstderr: ls: cannot access '/nope'");
  EXPECT_EQ(e.command(), "ls /nope");
  ASSERT_NE(e.result(), nullptr);
  EXPECT_EQ(e.result()->exit_code, 2);
  EXPECT_EQ(e.kind(), std::string("SSHCommandError"));
  EXPECT_EQ(e.repr(),
            "SSHCommandError(\"Command failed (exit=2): 'ls /nope'\\nstderr: ls: cannot access "
            "'/nope'\")");

  SSHCommandError blank("echo 'x'", CommandResult{.exit_code = 1, .stderr_text = " \n\t "});
  // A command that contains a single quote is quoted with double quotes. A whitespace-only stderr
  // leaves an empty second line.
  EXPECT_STREQ(blank.what(), "Command failed (exit=1): \"echo 'x'\"\nstderr: ");

  // When built from a cause instead of a result, the exit code shows as ?, result() is null and
  // the cause is kept.
  SSHCommandError no_result("reboot", std::make_exception_ptr(std::runtime_error("eof")));
  EXPECT_STREQ(no_result.what(), "Command failed (exit=?): 'reboot'\nstderr: ");
  EXPECT_EQ(no_result.result(), nullptr);
  EXPECT_EQ(error_message(no_result.cause()), "eof");
}

TEST(SSHCommandError, StderrCutAfterTrimming) {
  const std::string body(2000, 'e');
  // The stderr is trimmed first and then cut to 500 characters, so the leading newlines and spaces
  // do not count against the limit.
  SSHCommandError e("cmd", CommandResult{.exit_code = 1, .stderr_text = "\n\n   " + body});
  const std::string msg = e.what();
  const std::string prefix = "Command failed (exit=1): 'cmd'\nstderr: ";
  EXPECT_EQ(msg, prefix + std::string(500, 'e'));

  // The limit counts characters: a two-byte character is never split.
  std::string wide;
  // The 600 two-byte characters are cut to 500 characters, which is 1000 bytes.
  for (int i = 0; i < 600; ++i) wide += "\xc3\xa9";
  SSHCommandError w("cmd", CommandResult{.exit_code = 1, .stderr_text = wide});
  EXPECT_EQ(std::string(w.what()).substr(prefix.size()), wide.substr(0, 1000));
}

TEST(Errors, KindsAndDebugForms) {
  // Turns whatever the lambda throws into an exception_ptr, including non-std types such as int.
  auto caught = [](auto&& raise) -> std::exception_ptr {
    try {
      raise();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  };
  const auto auth = caught([] { throw SSHAuthenticationError("all strategies rejected"); });
  const auto plain = caught([] { throw std::runtime_error("it's broken"); });
  const auto odd = caught([] { throw 42; });

  EXPECT_EQ(error_kind(auth), "SSHAuthenticationError");
  EXPECT_EQ(error_repr(auth), "SSHAuthenticationError('all strategies rejected')");
  // Standard exceptions report their qualified type name. Their repr switches to double quotes
  // when the message contains an apostrophe.
  EXPECT_EQ(error_kind(plain), "std::runtime_error");
  EXPECT_EQ(error_repr(plain), "std::runtime_error(\"it's broken\")");
  EXPECT_EQ(error_kind(std::invalid_argument("x")), "std::invalid_argument");
  // A thrown non-exception value is named by its type.
  EXPECT_EQ(error_kind(odd), "int");
  // A null exception_ptr gives "None" as repr and an empty message.
  EXPECT_EQ(error_repr(nullptr), "None");
  EXPECT_EQ(error_message(nullptr), "");

  // Every kind is caught as SSHError and keeps its cause.
  try {
    // WinRMError is caught as SSHError and carries the std::runtime_error it was given as cause.
    throw WinRMError("bootstrap failed", plain);
  } catch (const SSHError& e) {
    EXPECT_EQ(e.repr(), "WinRMError('bootstrap failed')");
    EXPECT_EQ(error_message(e.cause()), "it's broken");
  }
}

// ---- Secret, coerce_secret, mask --------------------------------------------

TEST(Secret, NeverShowsItsValue) {
  // The mask is shown for a set value, an empty value and an unset Secret alike, so the text forms
  // never reveal whether a secret is blank.
  for (const auto& s : {Secret("hunter2"), Secret(""), Secret()}) {
    EXPECT_EQ(s.str(), "********");
    EXPECT_EQ(s.repr(), "Secret('********')");
    std::ostringstream os;
    os << s;
    EXPECT_EQ(os.str(), "********");
  }
}

TEST(Secret, EqualityHashAndEmptiness) {
  // Secrets compare and hash by value, so the set of three holds two. A Secret never compares
  // equal to a plain string in either operand order.
  const Secret a("pw"), b(std::string("pw")), other("px");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_EQ(std::unordered_set<Secret>({a, b, other}).size(), 2u);
  EXPECT_NE(a, other);
  EXPECT_FALSE(a == std::string("pw"));
  EXPECT_FALSE(a == "pw");
  EXPECT_FALSE("pw" == a);
  // An unset Secret equals nullopt but differs from an empty one.
  EXPECT_EQ(Secret(), Secret(std::nullopt));
  EXPECT_NE(Secret(), Secret(""));

  // An empty string yields a present but empty Secret, which is falsy and reveals "". A null C
  // string and nullopt yield no Secret at all.
  const auto empty = coerce_secret("");
  ASSERT_TRUE(empty.has_value());  // present: a blank-password login
  EXPECT_TRUE(empty->is_empty());
  EXPECT_FALSE(static_cast<bool>(*empty));
  EXPECT_EQ(empty->reveal(), std::optional<std::string>(""));
  EXPECT_TRUE(Secret().is_empty());
  EXPECT_FALSE(Secret().reveal().has_value());
  EXPECT_FALSE(coerce_secret(std::nullopt).has_value());
  EXPECT_FALSE(coerce_secret(static_cast<const char*>(nullptr)).has_value());
  EXPECT_EQ(coerce_secret(a), a);
}

TEST(Mask, ReplacesEverySecret) {
  struct Case {
    std::string text;
    std::vector<MaskItem> secrets;
    std::string expected;
  };
  // Matching is case-sensitive and replaces every occurrence. Empty, unset and monostate items are
  // skipped. Longer secrets are replaced before shorter ones, whatever their order in the list.
  const Case cases[] = {
      {"pw=hunter2 again hunter2", {Secret("hunter2")}, "pw=******** again ********"},
      {"nothing secret", {Secret(""), Secret(), std::monostate{}, std::string()}, "nothing secret"},
      {"", {Secret("x")}, ""},
      // The shorter secret is given first, yet the longer one goes whole.
      {"login pass123word", {Secret("pass"), std::string("pass123word")}, "login ********"},
      {"Hunter2 hunter2", {std::string("hunter2")}, "Hunter2 ********"},
      {"ab-cd", {std::string("ab"), Secret("cd")}, "********-********"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask(c.text, c.secrets), c.expected) << c.text;

  // The overload for optional Secrets skips nullopt and empty entries.
  const std::vector<std::optional<Secret>> optionals{std::nullopt, Secret("k3y"), Secret("")};
  EXPECT_EQ(mask("passphrase k3y, k3y", optionals), "passphrase ********, ********");
}

// ---- settings records -------------------------------------------------------

TEST(SSHConfig, AuthUsername) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt domain, user, expected;
  };
  const Case cases[] = {
      {"CORP", "alice", "CORP\\alice"},
      {"CORP", std::nullopt, std::nullopt},
      {"CORP", "", ""},
      {"", "alice", "alice"},
      {std::nullopt, "alice", "alice"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SSHConfig cfg{.host = "h", .username = c.user, .domain = c.domain};
    EXPECT_EQ(cfg.auth_username(), c.expected);
  }
}

TEST(SSHConfig, TextFormHidesSecrets) {
  SSHConfig jump{.host = "jump", .username = "j", .password = "jpw"};
  SSHConfig cfg{.host = "10.0.0.5",
                .username = "alice",
                .domain = "CORP",
                .password = "s3cret",
                .key_passphrase = "phrase",
                .jump_host = std::make_shared<const SSHConfig>(jump)};
  const std::string text = cfg.str();
  // The user field is the auth username in repr form, so its backslash appears doubled. The
  // password shows only as a masked Secret, the key passphrase is left out, and the jump host
  // appears only as yes or no.
  EXPECT_EQ(text,
            "SSHConfig(host='10.0.0.5', port=22, user='CORP\\\\alice', "
            "password=Secret('********'), jump_host=yes)");
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("phrase"), std::string::npos);
  EXPECT_EQ(cfg.repr(), text);

  SSHConfig bare{.host = "h"};
  std::ostringstream os;
  os << bare;
  EXPECT_EQ(os.str(), "SSHConfig(host='h', port=22, user=None, password=None, jump_host=no)");

  // A password set to "" is present, so it is shown masked rather than as None.
  SSHConfig blank{.host = "h", .port = 2222, .username = "u", .password = ""};
  ASSERT_TRUE(blank.password.has_value());
  EXPECT_TRUE(blank.password->is_empty());
  EXPECT_EQ(blank.str(),
            "SSHConfig(host='h', port=2222, user='u', password=Secret('********'), jump_host=no)");
}

TEST(SSHConfig, NormalizedKeyFiles) {
  // HOME is saved here and restored at the end, because normalized_key_files expands ~ from it and
  // the change would otherwise leak into later tests.
  const char* old = std::getenv("HOME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("HOME", "/home/tester", 1);

  // A single path or a list are both accepted. A leading ~ is expanded, and absolute and relative
  // paths are kept as they are.
  EXPECT_EQ((SSHConfig{.host = "h", .key_filename = "~/.ssh/id_rsa"}).normalized_key_files(),
            std::vector<std::string>{"/home/tester/.ssh/id_rsa"});
  EXPECT_EQ((SSHConfig{.host = "h", .key_filename = {"/k/b", "~/a", "rel"}}).normalized_key_files(),
            (std::vector<std::string>{"/k/b", "/home/tester/a", "rel"}));
  EXPECT_TRUE((SSHConfig{.host = "h"}).normalized_key_files().empty());
  // An empty string, an empty list and no key file all give an empty result.
  EXPECT_TRUE((SSHConfig{.host = "h", .key_filename = ""}).normalized_key_files().empty());
  EXPECT_TRUE((SSHConfig{.host = "h", .key_filename = std::vector<std::string>{}})
                  .normalized_key_files()
                  .empty());

  if (saved) ::setenv("HOME", saved->c_str(), 1);
  else ::unsetenv("HOME");
}

TEST(FTPConfig, DebugFormOverAllFields) {
  // By default the port is 21, the username is anonymous and a present but empty password is set,
  // with TLS off, passive mode on, a 30.0 s timeout and utf-8.
  FTPConfig defaults{.host = "ftp.lab"};
  ASSERT_TRUE(defaults.password.has_value());
  EXPECT_TRUE(defaults.password->is_empty());
  EXPECT_EQ(defaults.str(),
            "FTPConfig(host='ftp.lab', port=21, username='anonymous', "
            "password=Secret('********'), use_tls=False, passive=True, timeout=30.0, "
            "encoding='utf-8')");

  // A username containing an apostrophe is quoted with double quotes in the debug form.
  FTPConfig tls{.host = "h", .port = 990, .username = "o'neil", .password = "pw", .use_tls = true,
                .passive = false, .timeout = 7.5, .encoding = "latin-1"};
  std::ostringstream os;
  os << tls;
  EXPECT_EQ(os.str(),
            "FTPConfig(host='h', port=990, username=\"o'neil\", password=Secret('********'), "
            "use_tls=True, passive=False, timeout=7.5, encoding='latin-1')");
}

}  // namespace
}  // namespace corvane
