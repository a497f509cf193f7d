// The rest of the tool's exit-status table: serial subcommands on a socat pty
// pair, transfers, setup-server off Windows and errors outside the SSH tree.

#include <filesystem>
#include <fstream>

#include "cli_tool.hpp"
#include "helpers.hpp"
#include "test_serial_pair.hpp"

using namespace corvane_test;
namespace fs = std::filesystem;

namespace {

// Runs the tool while `board` plays the device end of the cable.
template <class Board>
Outcome with_board(const std::vector<std::string>& args, Board board, std::optional<double> interrupt_after = {}) {
  // The board runs on its own thread while run_tool blocks here, so the device end can write while
  // the tool reads; join waits for it before the outcome is returned.
  std::thread t(board);
  auto o = run_tool(args, interrupt_after);
  t.join();
  return o;
}

}  // namespace

TEST(CliSerial, MonitorPrintsLinesAndTheSummary) {
  PtyPair pair;
  std::string save = pair.dir() + "/saved.log";
  {
    std::ofstream(save) << "earlier\n";  // appended to, never truncated
  }
  auto o = with_board({"serial-monitor", "--port", pair.port(), "--match", "ERR \\d", "--stop-on-match", "--save",
                       save},
                      [&] {
                        // The delay gives the tool time to open the port before anything is sent.
                        std::this_thread::sleep_for(std::chrono::milliseconds(700));
                        pair.send("boot ok\r\nERR 7 here\r\nafter\r\n");
                      });
  EXPECT_EQ(o.status, 0) << o.err;
  // Output stops at the matching line, so "after" never appears, and the CRLF endings arrive as
  // plain newlines.
  EXPECT_EQ(o.out, "boot ok\nERR 7 here\n");
  // Stderr holds the banner with the default baud 115200, a blank line, then the match count,
  // compared whole.
  EXPECT_EQ(o.err, "Monitoring " + pair.port() + " @ 115200 (Ctrl+C to stop)...\n\n[1 matched lines]\n");
  std::ifstream in(save);
  std::string saved((std::istreambuf_iterator<char>(in)), {});
  // The saved file must start with the earlier line followed by the first received line, with CRLF
  // turned into a newline as on stdout.
  EXPECT_EQ(saved.rfind("earlier\nboot ok\n", 0), 0u) << saved;

  // A time limit ends it normally; the summary counts nothing.
  auto timed = run_tool({"serial-monitor", "--port", pair.port(), "--baud", "9600", "--match", "x", "--timeout", "0.5"});
  EXPECT_EQ(timed.status, 0) << timed.err;
  // The --baud value shows in the banner; nothing is sent, so after 0.5 s the count is 0 and the
  // status still 0.
  EXPECT_EQ(timed.err, "Monitoring " + pair.port() + " @ 9600 (Ctrl+C to stop)...\n\n[0 matched lines]\n");

  // Ctrl+C: status 0 and no summary.
  auto stopped = with_board({"serial-monitor", "--port", pair.port(), "--match", "never"},
                            [&] {
                              std::this_thread::sleep_for(std::chrono::milliseconds(500));
                              pair.send("tick\n");
                            },
                            1.5);
  // Interrupted after 1.5 s, the monitor still exits 0, having printed the one line sent at 0.5 s.
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "tick\n");
  EXPECT_EQ(stopped.err.find("matched lines"), std::string::npos) << stopped.err;
}

TEST(CliSerial, ListingAndOpenFailures) {
  auto list = run_tool({"list-serial"});
  EXPECT_EQ(list.status, 0) << list.err;
  std::istringstream lines(list.out);
  // Each listed line must be at least 13 characters, the padded device column; an empty listing
  // also passes.
  for (std::string l; std::getline(lines, l);) EXPECT_GE(l.size(), 13u) << l;  // device padded to 12, a space

  // Not an SSH error: its kind and message, status 1.
  auto missing = run_tool({"serial-monitor", "--port", "/dev/corvane-no-such-port"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("SerialError: "), std::string::npos) << missing.err;
  // The missing device gives a SerialError message without the "ERROR:" prefix that the SSH
  // connect failures carry.
  EXPECT_EQ(missing.err.find("ERROR:"), std::string::npos);
  EXPECT_EQ(run_tool({"serial-monitor"}).status, 2);  // --port is required
}

TEST(Cli, TransfersPrintTheirResult) {
  fs::path dir = fs::path(env().get("STATE_DIR")) / ("cli-xfer-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "up.txt") << "payload\n";
  std::string remote = "/tmp/corvane-cli-" + std::to_string(::getpid()) + ".txt";

  auto up = run_tool(with(with({"push"}, conn()), {(dir / "up.txt").string(), remote}));
  EXPECT_EQ(up.status, 0) << up.err;
  // rfind at 0 is a prefix test, so text after "Uploaded <local> -> <remote>" is allowed.
  EXPECT_EQ(up.out.rfind("Uploaded " + (dir / "up.txt").string() + " -> " + remote, 0), 0u) << up.out;

  auto down = run_tool(with(with({"pull", "--json"}, conn()), {remote, (dir / "down.txt").string()}));
  EXPECT_EQ(down.status, 0) << down.err;
  auto j = corvane::Json::parse(down.out);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The key list is compared in order, so the JSON must keep this field order.
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "dest", "direction", "protocol", "size_bytes", "duration",
                                            "files", "speed_bps", "human_speed"}));
  // "payload\n" is 8 bytes.
  EXPECT_EQ(j["size_bytes"], 8);
  std::ifstream in(dir / "down.txt");
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "payload\n");

  auto missing = run_tool(with(with({"pull"}, conn()), {"/nonexistent/corvane", (dir / "x").string()}));
  EXPECT_EQ(missing.status, 1);
  // A missing remote file is reported with the "ERROR: " prefix and status 1.
  EXPECT_EQ(missing.err.rfind("ERROR: ", 0), 0u) << missing.err;
  run_tool(with(with({"run"}, conn()), {"rm", "-f", remote}));
  fs::remove_all(dir);
}

TEST(Cli, SetupServerBypassesTheParserOffWindows) {
  // --help after setup-server is not a help request; off Windows the setup says so.
  auto r = run_tool({"setup-server", "--port", "22", "--install-toolkit", "--help"});
  // Status 2 with empty stdout shows the trailing --help was not taken as a help request, which
  // would print help and exit 0.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "corvane-setup only runs on Windows (it sets up OpenSSH Server).\n");
  auto help = run_tool({"--help"});
  EXPECT_EQ(help.status, 0);
  std::size_t at = 0;
  for (const char* sub : {"store-credential", "run", "push", "pull", "info", "stream", "list-serial",
                          "serial-monitor", "setup-server"}) {
    // Each search starts at the previous hit, so the subcommands must appear in this order; a name
    // matches only with two leading spaces and a following space. If one is missing, at stays put
    // and later names are still checked.
    auto found = help.out.find(std::string("  ") + sub + " ", at);
    EXPECT_NE(found, std::string::npos) << sub << " missing or out of order in\n" << help.out;
    if (found != std::string::npos) at = found;
  }
}
