// WinRM bootstrap against the WinRM test server (tests/winrm_server): NTLM with
// sealed bodies over HTTP, NTLM and Basic over HTTPS, the script's outcomes,
// transport failures, and the handler's bootstrap and connect fallback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "encoding.hpp"
#include "helpers.hpp"
#include "winrm/ntlm.hpp"
#include "winrm/transport.hpp"

namespace corvane {
namespace {

using corvane_test::env;
using corvane_test::expect_throw;
using corvane_test::LogCapture;
using detail::winrm::base64_decode;

std::string pass() { return env().get("WINRM_PASS"); }
int http_port() { return env().port("WINRM_PORT"); }

struct Run {
  std::vector<std::string> log;
  std::optional<WinRMBootstrapResult> result;
  std::optional<WinRMError> error;
};

// Runs enable_openssh_via_winrm against WINRM_HOST and records the outcome. An unset port or the
// standard 5985 is swapped for the test server's HTTP port, so tests passing {} still reach it,
// while any other port (HTTPS, closed, silent) is kept. Only WinRMError is caught, so on return
// exactly one of result and error is set; any other exception reaches the test.
Run bootstrap(const std::string& user, WinRMOptions o, std::string password = pass()) {
  Run r;
  if (!o.winrm_port || o.winrm_port == 5985) o.winrm_port = http_port();
  // The callback captures r by reference and lives in the local copy o, which ends with this call,
  // so no log line can arrive after r is returned.
  o.log = [&](const std::string& m) { r.log.push_back(m); };
  try {
    r.result = enable_openssh_via_winrm(env().get("WINRM_HOST"), user, Secret(password), o);
  } catch (const WinRMError& e) {
    r.error = e;
  }
  return r;
}

// Each line gets a trailing newline, so one find over the result searches the whole log for the
// password.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(WinRM, DomainLoginOverSealedHttp) {
  auto r = bootstrap("alice", {.domain = env().get("WINRM_DOMAIN")});
  // When result is empty, error is set, so printing its message is valid here.
  ASSERT_TRUE(r.result) << r.error->what();
  EXPECT_TRUE(r.result->ok);
  EXPECT_EQ(r.result->status, "Running");
  EXPECT_EQ(r.result->stdout_text, "STATUS:Running");
  ASSERT_EQ(r.log.size(), 2u);
  EXPECT_EQ(r.log[0], "WinRM -> http://127.0.0.1:" + std::to_string(http_port()) +
                          "/wsman as CORP\\alice (transport=ntlm)");
  EXPECT_EQ(r.log[1], "WinRM bootstrap OK (sshd status: Running)");
  EXPECT_EQ(joined(r.log).find(pass()), std::string::npos);
}

// Both HTTPS transports must log in when ca_file names the CA that signed the server certificate.
TEST(WinRM, HttpsOnTheConfiguredPort) {
  int port = env().port("WINRM_HTTPS_PORT");
  for (std::string transport : {"ntlm", "basic"}) {
    auto r = bootstrap("alice", {.domain = "CORP", .winrm_port = port, .use_ssl = true,
                                 .transport = transport, .ca_file = env().get("WINRM_CA")});
    ASSERT_TRUE(r.result) << transport << ": " << r.error->what();
    EXPECT_EQ(r.result->status, "Running");
    EXPECT_EQ(r.log[0], "WinRM -> https://127.0.0.1:" + std::to_string(port) +
                            "/wsman as CORP\\alice (transport=" + transport + ")");
  }
  // The certificate is checked: without the CA that signed it the login never happens.
  auto r = bootstrap("alice", {.domain = "CORP", .winrm_port = port, .use_ssl = true});
  // The TLS failure comes out as the same connection/exec WinRMError as any other transport
  // failure.
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(std::string(r.error->what()).starts_with("WinRM connection/exec to 127.0.0.1 failed: "))
      << r.error->what();
}

// The encoded script sent to the host must round-trip exactly. Here ssh_port 2022 and
// set_powershell_default true are passed through to openssh_enable_script.
TEST(WinRM, TheHostReceivesTheScriptAsEncodedPowerShell) {
  // The "echo" account's PowerShell prints the script it decoded, in Base64.
  auto r = bootstrap("echo", {.ssh_port = 2022, .set_powershell_default = true});
  ASSERT_TRUE(r.result) << r.error->what();
  const std::string& out = r.result->stdout_text;
  ASSERT_TRUE(out.starts_with("SCRIPT:")) << out;
  // "SCRIPT:" is 7 characters, and the Base64 runs from there to the first '\r'. If no '\r' is
  // present, find gives npos, npos - 7 is still huge, and substr takes the rest of the text.
  EXPECT_EQ(base64_decode(out.substr(7, out.find('\r') - 7)), detail::openssh_enable_script(2022, true));
  EXPECT_EQ(r.result->status, "Running");
}

TEST(WinRM, ScriptOutcomes) {
  const std::string tail =
      " (is the account a local admin? is the OpenSSH.Server capability source/Windows Update "
      "reachable?)";
  // A set status means the account's script must succeed with that status text. The badbytes row
  // expects invalid bytes in the output to come back as U+FFFD. Without a status, message is the
  // exact WinRMError text: stdout, stderr and the fixed hint tail.
  struct Case {
    std::string user;
    std::optional<std::string> status;  // success with this status, else the message
    std::string message;
  } cases[] = {
      {"twostatus", "Running", ""},
      {"longok", "Running", ""},
      {"badbytes", "Run\xef\xbf\xbdning", ""},
      {"nostatus", std::nullopt,
       "OpenSSH Server enable on 127.0.0.1 did not succeed. stdout: capability installed stderr: " + tail},
      {"witherror", std::nullopt,
       "OpenSSH Server enable on 127.0.0.1 did not succeed. stdout: STATUS:Stopped\r\nERROR:Access is "
       "denied stderr: warning text\nERROR:Access is denied" + tail},
      {"exitcode", std::nullopt,
       "OpenSSH Server enable on 127.0.0.1 did not succeed. stdout: STATUS:Running stderr: exited badly" + tail},
      {"longfail", std::nullopt,
       "OpenSSH Server enable on 127.0.0.1 did not succeed. stdout: " + std::string(400, 'F') +
           " stderr: " + std::string(400, 'E') + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    // Empty options use the HTTP port through bootstrap's port substitution and no domain.
    auto r = bootstrap(c.user, {});
    if (c.status) {
      ASSERT_TRUE(r.result) << r.error->what();
      EXPECT_EQ(r.result->status, *c.status);
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(std::string(r.error->what()), c.message);
      // "WinRM bootstrap FAILED " is 23 characters. A failure must also end the log with that
      // prefix, besides throwing.
      EXPECT_EQ(r.log.back().substr(0, 23), "WinRM bootstrap FAILED ");
    }
  }
  // Success returns long output whole.
  auto r = bootstrap("longok", {});
  ASSERT_TRUE(r.result);
  // 450 'L' characters, CRLF, then the status line, with nothing cut from the returned stdout.
  EXPECT_EQ(r.result->stdout_text, std::string(450, 'L') + "\r\nSTATUS:Running");
}

// Three ways the transport can fail: a bad password on the live port, a closed port, and a port
// that accepts but never answers. Each must end in the connection/exec error well within the
// test's time bound, and must keep the password used out of both the message and the log.
TEST(WinRM, TransportFailuresAreReportedNeverHang) {
  struct Case {
    std::string name;
    int port;
    std::string password;
  } cases[] = {
      {"wrong password", http_port(), "not-" + pass()},
      {"refused", env().port("CLOSED_PORT"), pass()},
      {"silent server", env().port("BLACKHOLE_PORT"), pass()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t0 = std::chrono::steady_clock::now();
    // Two-second connect and read timeouts bound each attempt, so the silent server cannot stall
    // the test.
    auto r = bootstrap("alice", {.domain = "CORP", .winrm_port = c.port, .connect_timeout = 2.0,
                                 .read_timeout = 2.0},
                       c.password);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(r.error);
    std::string message = r.error->what();
    EXPECT_TRUE(message.starts_with("WinRM connection/exec to 127.0.0.1 failed: ")) << message;
    EXPECT_EQ(message.find(c.password), std::string::npos);
    EXPECT_EQ(joined(r.log).find(c.password), std::string::npos);
    // The 10 s bound leaves room above the 2 s timeouts while still catching a hang.
    EXPECT_LT(took, 10.0);
  }
}

// ---- the server refuses what a default Windows host refuses -----------------

class RawHttp {
 public:
  // Opens one loopback TCP connection and throws std::runtime_error if connect fails. The receive
  // timeout makes a stalled reply end in a failing recv instead of blocking.
  explicit RawHttp(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // 5 seconds, 0 microseconds.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~RawHttp() { ::close(fd_); }

  // headers is the raw block up to, but not including, the blank line.
  struct Reply {
    int status = 0;
    std::string headers, body;
  };
  // Sends one HTTP/1.1 POST on the object's single connection and reads one reply. Successive
  // posts share that connection, which is what lets the NTLM exchange below authenticate it. The
  // reply is complete once the header end and Content-Length body bytes are buffered.
  Reply post(const std::string& path, const std::string& extra_headers, const std::string& body) {
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    std::string in;
    Reply r;
    char buf[4096];
    while (true) {
      auto end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        r.headers = in.substr(0, end);
        auto cl = r.headers.find("Content-Length: ");
        // "Content-Length: " is 16 characters, and the lookup is case-sensitive. A reply without
        // that header is read as having an empty body.
        std::size_t len = cl == std::string::npos ? 0 : std::stoul(r.headers.substr(cl + 16));
        // For example, with the header end at offset 100 and a length of 20, at least 124 bytes
        // must be buffered before returning.
        if (in.size() >= end + 4 + len) {
          r.body = in.substr(end + 4, len);
          // "HTTP/1.1 " is 9 characters, so the three-digit status code starts at offset 9.
          r.status = std::stoi(r.headers.substr(9, 3));
          return r;
        }
      }
      // A peer close, an error, or the 5 s timeout all throw instead of returning a partial reply.
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) throw std::runtime_error("connection closed");
      in.append(buf, std::size_t(n));
    }
  }

 private:
  int fd_;
};

TEST(WinRM, UnsealedRequestsAreRefusedOverHttp) {
  RawHttp http(http_port());
  const std::string soap = "<s:Envelope><s:Header><a:Action>http://schemas.xmlsoap.org/ws/2004/09/"
                           "transfer/Create</a:Action></s:Header></s:Envelope>";
  // No authentication at all: a Negotiate offer.
  auto r = http.post("/wsman", "Content-Type: application/soap+xml;charset=UTF-8\r\n", soap);
  // A request without credentials is answered with 401 and a Negotiate offer.
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.headers.find("WWW-Authenticate: Negotiate"), std::string::npos);

  // Hand-driven NTLM exchange: negotiate, read the challenge from the 401, then authenticate.
  detail::ntlm::Client client("alice", "CORP", pass());
  r = http.post("/wsman", "Authorization: Negotiate " + detail::base64_encode(client.negotiate()) + "\r\n", "");
  ASSERT_EQ(r.status, 401);
  auto at = r.headers.find("WWW-Authenticate: Negotiate ");
  ASSERT_NE(at, std::string::npos);
  // "WWW-Authenticate: Negotiate " is 28 characters, and the token runs to the end of that header
  // line.
  std::string token = r.headers.substr(at + 28, r.headers.find("\r\n", at) - at - 28);
  std::string challenge = base64_decode(token);
  r = http.post("/wsman", "Authorization: Negotiate " + detail::base64_encode(client.authenticate(challenge)) + "\r\n", "");
  // The authenticate step carries an empty body and must be accepted with 200.
  ASSERT_EQ(r.status, 200);
  // Authenticated connection, plain body: refused as a default Windows host does.
  r = http.post("/wsman", "Content-Type: application/soap+xml;charset=UTF-8\r\n", soap);
  // Even on the authenticated connection, a plain (unsealed) SOAP body is refused with 401.
  EXPECT_EQ(r.status, 401);
}

// ---- the handler's bootstrap and connect fallback ----------------------------

void reset_test_sshd() {
  // The reply is ignored. The fallback test calls this before and after itself and requires the
  // bootstrap sshd port to be closed at its start.
  RawHttp http(http_port());
  http.post("/corvane-test/reset", "", "");
}

// SSH settings aimed at ssh_port, with WinRM fallback enabled on the HTTP port. The same password
// serves both SSH and WinRM.
SSHConfig winrm_config(int ssh_port) {
  auto c = corvane_test::base_config(ssh_port);
  c.username = env().get("WINRM_SSHD_USER");
  c.password = pass();
  c.key_filename = env().get("SSH_KEY_ED25519");
  c.host_key_policy = "ignore";
  c.auto_bootstrap_via_winrm = true;
  c.winrm_port = http_port();
  return c;
}

TEST(WinRMHandler, FallbackBootstrapsAndConnects) {
  reset_test_sshd();
  int port = env().port("WINRM_SSHD_PORT");
  // Precondition: if this sshd were already listening, the fallback would never run.
  ASSERT_FALSE(SSHHandler::_port_open("127.0.0.1", port, 1.0)) << "the bootstrap sshd already runs";
  LogCapture log;
  SSHHandler h(winrm_config(port), {.log_callback = log.callback()});
  // In safe mode connect returns a result that tests true on success.
  auto connected = h.connect({.safe = true});
  ASSERT_TRUE(connected) << log.joined();
  EXPECT_EQ(h.run("whoami")->text(), env().get("WINRM_SSHD_USER"));
  EXPECT_EQ(log.count("[WARNING] SSH unreachable but WinRM (" + std::to_string(http_port()) +
                      ") is open; attempting to enable sshd via WinRM\u2026"), 1);
  EXPECT_TRUE(log.has("[INFO] WinRM bootstrap OK (sshd status: Running)"));
  EXPECT_FALSE(log.has(pass()));
  h.disconnect();
  reset_test_sshd();
}

// The fallback may run only once per handler, and only when the WinRM port answers.
TEST(WinRMHandler, FallbackRunsOnceAndOnlyWhenWinRMAnswers) {
  int closed = env().port("CLOSED_PORT");
  {
    // WinRM answers, but its account starts no sshd: one fallback, then the
    // usual connection error; a second connect does not bootstrap again.
    auto c = winrm_config(closed);
    c.username = "alice";
    c.domain = "CORP";
    LogCapture log;
    SSHHandler h(c, {.log_callback = log.callback()});
    // Both connects throw, but the counts below prove that only the first one attempted the
    // bootstrap.
    expect_throw<SSHConnectionError>([&] { h.connect(); });
    expect_throw<SSHConnectionError>([&] { h.connect(); });
    EXPECT_EQ(log.count("attempting to enable sshd via WinRM"), 1);
    EXPECT_EQ(log.count("[INFO] WinRM -> http://127.0.0.1:"), 1);
  }
  {
    // With the WinRM port closed too, no log line may mention WinRM at all.
    auto c = winrm_config(closed);
    c.winrm_port = closed;
    LogCapture log;
    SSHHandler h(c, {.log_callback = log.callback()});
    expect_throw<SSHConnectionError>([&] { h.connect(); });
    EXPECT_EQ(log.count("WinRM"), 0);
  }
}

// Explicit bootstrap call in both modes. Safe mode reports failure in a false result carrying the
// action name; raise mode returns the bootstrap result.
TEST(WinRMHandler, BootstrapOperation) {
  auto c = winrm_config(env().port("CLOSED_PORT"));
  c.username = "alice";
  c.domain = "CORP";
  c.password = "wrong";
  LogCapture log;
  SSHHandler h(c, {.log_callback = log.callback()});
  // The wrong password makes the WinRM login fail, and it must stay out of the log.
  auto failed = h.bootstrap_sshd_via_winrm({.safe = true});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.action, "bootstrap_sshd_via_winrm");
  EXPECT_TRUE(log.has("[INFO] Bootstrapping sshd on 127.0.0.1 via WinRM (port " +
                      std::to_string(http_port()) + ")\u2026"));
  EXPECT_TRUE(log.has("bootstrap_sshd_via_winrm failed: WinRM connection/exec to 127.0.0.1 failed: "));
  EXPECT_FALSE(log.has("wrong"));

  // Raise mode, HTTPS through the handler's settings.
  c.password = pass();
  c.winrm_port = env().port("WINRM_HTTPS_PORT");
  c.winrm_use_ssl = true;
  c.winrm_ca_file = env().get("WINRM_CA");
  c.port = env().port("SSH_PORT");  // an open port: the wait ends at once
  SSHHandler h2(c);
  // Without safe, a failure would throw instead of returning a false result.
  auto result = h2.bootstrap_sshd_via_winrm();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, "Running");
}

}  // namespace
}  // namespace corvane
