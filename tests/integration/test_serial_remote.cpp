// Serial ports on the SSH host. The SSH test host is this machine: the test
// makes a socat pty pair here, lets the test user open its port end, and
// plays the board on the other end.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "helpers.hpp"
#include "test_serial_pair.hpp"

using namespace corvane;
using namespace corvane_test;
using namespace std::chrono_literals;

namespace {

// A device name that breaks any command built without quoting; running it
// unquoted would create the marker files in the remote user's home.
struct HostilePort {
  PtyPair pair;
  std::string pwned = "corvane-pwned-" + std::to_string(::getpid()) + "-";
  std::string name;

  HostilePort() {
    pair.share();
    name = pair.dir() + "/it's a \"port\" $(touch " + pwned + "1) `touch " + pwned + "2`";
    std::filesystem::create_symlink(pair.port_target(), name);
  }
  bool injected() const {
    const passwd* user = ::getpwnam(env().get("SSH_PW_USER").c_str());
    std::string home = user ? user->pw_dir : "/nonexistent";
    return std::filesystem::exists(home + "/" + pwned + "1") ||
           std::filesystem::exists(home + "/" + pwned + "2");
  }
};

}  // namespace

TEST(SerialRemote, StreamDeliversLinesLiveAndStopsOnTheFlag) {
  HostilePort port;
  SSHHandler h(pw_config());
  std::stop_source stop;
  std::promise<std::string> first;
  std::vector<std::string> lines;
  auto streamed = std::async(std::launch::async, [&] {
    return h.serial_stream(port.name, {.baudrate = 9600,
                                       .on_line =
                                           [&](const std::string& l) {
                                             if (lines.empty()) first.set_value(l);
                                             lines.push_back(l);
                                           },
                                       .timeout = 60.0,
                                       .stop_event = stop.get_token()});
  });
  // The reader is live once it answers; keep offering the line until it does.
  auto got = first.get_future();
  for (int i = 0; i < 100 && got.wait_for(100ms) != std::future_status::ready; ++i)
    port.pair.send("boot $(id) 'ok'\r\n");
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready) << "no line arrived from the remote reader";
  EXPECT_EQ(got.get(), "boot $(id) 'ok'");
  stop.request_stop();
  ASSERT_EQ(streamed.wait_for(10s), std::future_status::ready) << "the stop flag did not end the stream";
  auto summary = streamed.get();
  EXPECT_GE(summary->lines, 1);
  EXPECT_FALSE(port.injected());
}

TEST(SerialRemote, WriteSendsThePayloadLiterally) {
  HostilePort port;
  SSHHandler h(pw_config());
  std::string payload = "it's $(touch " + port.pwned + "1) `touch " + port.pwned + "2` \"q\" \\n %s";
  struct Case {
    bool newline;
    std::string expected;
  } cases[] = {{true, payload + "\n"}, {false, payload}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.newline);
    auto result = h.serial_write(port.name, payload, {.newline = c.newline});
    EXPECT_EQ(result.action, "run");
    EXPECT_EQ(result->exit_code, 0) << result->stderr_text;
    EXPECT_EQ(port.pair.receive(c.expected.size()), c.expected);
    EXPECT_EQ(port.pair.drain(0.3), "") << "more than the payload was written";
  }
  EXPECT_FALSE(port.injected());
}

TEST(SerialRemote, MissingDeviceEndsTheStream) {
  SSHHandler h(pw_config());
  for (bool configure : {true, false}) {
    // cat fails and the remote command ends, with no lines.
    std::vector<std::string> lines;
    auto summary = h.serial_stream("/dev/corvane-no-such-port",
                                   {.on_line = [&](const std::string& l) { lines.push_back(l); },
                                    .timeout = 30.0,
                                    .configure = configure});
    EXPECT_EQ(summary->lines, 0);
    EXPECT_TRUE(lines.empty());
  }
  // A write to it fails remotely; the result says so without raising.
  auto written = h.serial_write("/dev/corvane-no-such-dir/port", "x");
  EXPECT_NE(written->exit_code, 0);
}

TEST(SerialRemote, PortsOfTheHostAreListedOnce) {
  SSHHandler h(pw_config());
  auto ports = *h.remote_serial_ports();
  // No PowerShell here: the device-file probe answers.
  std::set<std::string> seen;
  for (const auto& p : ports) {
    SCOPED_TRACE(p.repr());
    EXPECT_TRUE(seen.insert(p.device).second) << "listed twice";
    EXPECT_EQ(p.description, p.device);
    EXPECT_EQ(p.hwid, "");
    EXPECT_TRUE(std::filesystem::exists(p.device));
  }
  std::error_code ec;
  for (const char* dev : {"/dev/ttyS0", "/dev/ttyS1"})
    if (std::filesystem::exists(dev, ec)) EXPECT_TRUE(seen.count(dev)) << dev;
}
