// The OpenSSH-enable script and the judging of its output.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/winrm.hpp"

namespace corvane {
namespace {

// The whole script for port 2222 without the shell option is fixed text. The whitespace-only line
// before the status line is where the DefaultShell setting goes when the option is on.
TEST(WinRMScript, IsSentLineByLine) {
  const std::string expected =
      "\n"
      "$ErrorActionPreference = 'Stop'\n"
      "$ProgressPreference = 'SilentlyContinue'\n"
      "try {\n"
      "    $cap = Get-WindowsCapability -Online | Where-Object { $_.Name -like 'OpenSSH.Server*' }\n"
      "    if ($cap -and $cap.State -ne 'Installed') {\n"
      "        Add-WindowsCapability -Online -Name $cap.Name | Out-Null\n"
      "    }\n"
      "    Set-Service -Name sshd -StartupType Automatic\n"
      "    Start-Service sshd\n"
      "    if (-not (Get-NetFirewallRule -Name 'OpenSSH-Server-In-TCP' -ErrorAction SilentlyContinue)) {\n"
      "        New-NetFirewallRule -Name 'OpenSSH-Server-In-TCP' -DisplayName 'OpenSSH Server (sshd)' `\n"
      "            -Enabled True -Direction Inbound -Protocol TCP -Action Allow -LocalPort 2222 | Out-Null\n"
      "    }\n"
      "    \n"
      "    'STATUS:' + (Get-Service sshd).Status\n"
      "} catch {\n"
      "    'ERROR:' + $_.Exception.Message\n"
      "}\n";
  EXPECT_EQ(detail::openssh_enable_script(2222, false), expected);

  // With the option on, the registry line sits just before the status line, and port 22 reaches
  // the firewall rule.
  std::string with_shell = detail::openssh_enable_script(22, true);
  EXPECT_NE(with_shell.find("\n    New-ItemProperty -Path 'HKLM:\\SOFTWARE\\OpenSSH' -Name DefaultShell "
                            "-Value 'C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe' "
                            "-PropertyType String -Force | Out-Null\n    'STATUS:'"),
            std::string::npos);
  EXPECT_NE(with_shell.find("-LocalPort 22 | Out-Null"), std::string::npos);
}

// Holds either a result or the caught error text, along with every message sent to the log
// callback.
struct Judged {
  std::vector<std::string> log;
  std::optional<WinRMBootstrapResult> result;
  std::string error;
};

// Runs the judging for host "win1" and collects log messages through the callback. A WinRMError is
// caught, so its text lands in error and result stays empty.
Judged judge(int exit_code, const std::string& out, const std::string& err = "") {
  Judged j;
  try {
    j.result = detail::evaluate_bootstrap("win1", exit_code, out, err,
                                          [&](const std::string& m) { j.log.push_back(m); });
  } catch (const WinRMError& e) {
    j.error = e.what();
  }
  return j;
}

TEST(WinRMOutput, Success) {
  // The last STATUS line wins and its value is trimmed. The stdout and stderr texts are trimmed as
  // wholes, so the leading CRLF and the spaces around "note" are gone.
  auto j = judge(0, "\r\nSTATUS:StartPending\r\nSTATUS: Running \r\n", "  note\r\n");
  ASSERT_TRUE(j.result);
  EXPECT_TRUE(j.result->ok);
  EXPECT_EQ(j.result->status, "Running");  // the later status line wins
  EXPECT_EQ(j.result->stdout_text, "STATUS:StartPending\r\nSTATUS: Running");
  EXPECT_EQ(j.result->stderr_text, "note");
  EXPECT_EQ(j.log, std::vector<std::string>{"WinRM bootstrap OK (sshd status: Running)"});

  // Long output comes back whole on success; bad bytes become U+FFFD.
  std::string long_out = std::string(450, 'L') + "\nSTATUS:Run\xffning";
  j = judge(0, long_out);
  ASSERT_TRUE(j.result);
  // The byte 0xFF is one byte, and its U+FFFD replacement takes three, so the size grows by 2.
  EXPECT_EQ(j.result->stdout_text.size(), long_out.size() + 2);
  EXPECT_EQ(j.result->status, "Run\xef\xbf\xbdning");
}

// Each row covers one failure rule. Exit 0 without a STATUS line fails with status "n/a". A
// nonzero exit fails even with a STATUS line. An ERROR line fails and is repeated after stderr in
// the message.
TEST(WinRMOutput, Failures) {
  const std::string tail =
      " (is the account a local admin? is the OpenSSH.Server capability source/Windows Update "
      "reachable?)";
  struct Case {
    int exit_code;
    std::string out, err, message, log;
  } cases[] = {
      {0, "installed\n", "", "stdout: installed stderr: ", "FAILED (sshd status: n/a)"},
      {1, "STATUS:Running", "boom", "stdout: STATUS:Running stderr: boom",
       "FAILED (sshd status: Running)"},
      {0, "STATUS:Stopped\nERROR:Access is denied", "warn",
       "stdout: STATUS:Stopped\nERROR:Access is denied stderr: warn\nERROR:Access is denied",
       "FAILED (sshd status: Stopped)"},
  };
  for (const auto& c : cases) {
    auto j = judge(c.exit_code, c.out, c.err);
    EXPECT_FALSE(j.result);
    EXPECT_EQ(j.error, "OpenSSH Server enable on win1 did not succeed. " + c.message + tail);
    EXPECT_EQ(j.log, std::vector<std::string>{"WinRM bootstrap " + c.log});
  }

  // Output and error text are cut to 400 characters in the message only.
  auto j = judge(0, std::string(450, 'F') + "\nERROR:x", std::string(450, 'E'));
  EXPECT_EQ(j.error, "OpenSSH Server enable on win1 did not succeed. stdout: " +
                         std::string(400, 'F') + " stderr: " + std::string(400, 'E') + tail);
  // Characters, not bytes: a multi-byte character is never split.
  j = judge(0, std::string(399, 'x') + "\xc3\xa9" + "yyy");
  EXPECT_NE(j.error.find("stdout: " + std::string(399, 'x') + "\xc3\xa9 stderr:"), std::string::npos);
}

// The first call logs its target line and then fails on the transport. The second call passes no
// log callback, so only one message is recorded. Its failure text must not contain the password.
TEST(WinRMClient, IsAvailableAndRejectsUnknownTransports) {
  EXPECT_TRUE(winrm_available());
  std::vector<std::string> log;
  try {
    enable_openssh_via_winrm("127.0.0.1", "alice", Secret("s3cret-pw"),
                             {.transport = "kerberos", .log = [&](const std::string& m) { log.push_back(m); }});
    FAIL() << "no error";
  } catch (const WinRMError& e) {
    EXPECT_EQ(std::string(e.what()),
              "WinRM connection/exec to 127.0.0.1 failed: unsupported WinRM transport 'kerberos' "
              "(use 'ntlm' or 'basic')");
  }
  // Basic would show the password to anyone on the path: HTTPS only.
  try {
    enable_openssh_via_winrm("127.0.0.1", "alice", Secret("s3cret-pw"), {.transport = "basic"});
    FAIL() << "no error";
  } catch (const WinRMError& e) {
    EXPECT_NE(std::string(e.what()).find("basic authentication needs HTTPS"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("s3cret-pw"), std::string::npos);
  }
  ASSERT_EQ(log.size(), 1u);
  // With no port or scheme given, the target is http on port 5985.
  EXPECT_EQ(log[0], "WinRM -> http://127.0.0.1:5985/wsman as alice (transport=kerberos)");
}

}  // namespace
}  // namespace corvane
