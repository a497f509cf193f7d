// SerialHandler against socat pty pairs: the test plays the board on the
// other end of the pair.

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "helpers.hpp"
#include "test_serial_pair.hpp"

using namespace corvane;
using namespace corvane_test;
using namespace std::chrono_literals;

namespace {
using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

SerialHandlerOptions with_timeout(double seconds, LogCapture* log = nullptr) {
  SerialHandlerOptions o;
  o.settings.timeout = seconds;
  o.quiet = true;
  if (log) o.log_callback = log->callback();
  return o;
}
}  // namespace

TEST(Serial, PartialLinesAreJoinedAndCarriageReturnsStripped) {
  PtyPair pair;
  SerialHandler h(pair.port(), 115200, with_timeout(0.1));
  auto scope = h.scoped();
  // Pieces cut off by the read timeout, a two-byte character split between
  // writes, CR CR LF, an invalid byte, and "tail" left unfinished.
  std::thread board([&] {
    for (std::string piece : {"a", "b", "c\r\r\nd\xC3", "\xA9\r\n\xFF!\nta", "il"}) {
      pair.send(piece);
      std::this_thread::sleep_for(250ms);
    }
  });
  std::stop_source stop;
  auto source = h.iter_lines({.stop_event = stop.get_token()});
  EXPECT_EQ(source->next(), "abc");
  EXPECT_EQ(source->next(), "d\u00e9");
  EXPECT_EQ(source->next(), "\uFFFD!");
  board.join();
  // The stop is seen between reads; the unfinished line comes out last.
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  EXPECT_EQ(source->next(), "tail");
  EXPECT_EQ(source->next(), std::nullopt);
  stopper.join();
  EXPECT_TRUE(h.is_open()) << "the line source closed the port";
}

TEST(Serial, StopFlagAndTimeLimitEndASilentPort) {
  PtyPair pair;
  SerialHandler h(pair.port(), 9600, with_timeout(0.3));
  auto scope = h.scoped();

  std::stop_source stop;
  auto start = Clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto summary = h.stream({.stop_event = stop.get_token()});
  double took = since(start);
  stopper.join();
  EXPECT_EQ(summary->lines, 0);
  EXPECT_GE(took, 0.2);
  EXPECT_LT(took, 0.2 + 0.3 + 1.0) << "the stop waited longer than one read timeout";

  start = Clock::now();
  summary = h.stream({.timeout = 0.5});
  took = since(start);
  EXPECT_GE(took, 0.5);
  EXPECT_LT(took, 0.5 + 0.3 + 1.0);
}

TEST(Serial, WriteFromAnotherThreadDuringABlockingRead) {
  PtyPair pair;
  SerialHandlerOptions o;
  o.settings.timeout = std::nullopt;  // reads wait until a line arrives
  o.quiet = true;
  SerialHandler h(pair.port(), 115200, o);
  auto scope = h.scoped();
  auto source = h.iter_lines();
  auto reply = std::async(std::launch::async, [&] { return source->next(); });
  std::this_thread::sleep_for(200ms);  // the reader now waits inside the port
  // The board answers "pong" to "ping": the write must get through while the
  // reader waits.
  std::thread board([&] {
    if (pair.receive(5) == "ping\n") pair.send("pong\r\n");
  });
  EXPECT_EQ(*h.write_line("ping"), 5u);
  board.join();
  ASSERT_EQ(reply.wait_for(5s), std::future_status::ready) << "the write never reached the board";
  EXPECT_EQ(reply.get(), "pong");
}

TEST(Serial, CloseFromAnotherThreadWakesAWaitingReaderAndWriter) {
  PtyPair pair;
  SerialHandlerOptions o;
  o.settings.timeout = std::nullopt;  // without the close, both would wait for ever
  o.quiet = true;
  SerialHandler h(pair.port(), 115200, o);
  ASSERT_TRUE(h.open());
  auto source = h.iter_lines();
  auto reader = std::async(std::launch::async, [&] {
    std::vector<std::string> lines;
    while (auto line = source->next()) lines.push_back(*line);
    return lines;
  });
  pair.send("boot ok\npartial");
  // The board never reads: the pty fills up and the write waits inside.
  auto writer = std::async(std::launch::async, [&] { return h.write(std::string(8 << 20, 'x'), true); });
  ASSERT_EQ(writer.wait_for(500ms), std::future_status::timeout) << "the write did not block";
  auto start = Clock::now();
  h.close();
  EXPECT_LT(since(start), 3.0);
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << "the reader still waits";
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready) << "the writer still waits";
  // Nothing that arrived is lost: the unfinished line comes out at the end.
  EXPECT_EQ(reader.get(), (std::vector<std::string>{"boot ok", "partial"}));
  auto written = writer.get();
  EXPECT_FALSE(written);
  EXPECT_NE(written.error_message().find("was closed during the write"), std::string::npos)
      << written.error_message();
  EXPECT_FALSE(h.is_open());
  EXPECT_THROW(h.iter_lines()->next(), SerialError);
  // The port opens again afterwards (once the board has read what the
  // broken-off write left in the pair, socat relays again).
  pair.drain(0.5);
  ASSERT_TRUE(h.open());
  pair.send("again\n");
  EXPECT_EQ(h.iter_lines()->next(), "again");
}

TEST(Serial, WritesSendUtf8AndReturnTheByteCount) {
  PtyPair pair;
  LogCapture log;
  SerialHandler h(pair.port(), 57600, with_timeout(0.2, &log));
  auto scope = h.scoped();
  EXPECT_EQ(*h.write("\u00e9t\u00e9"), 5u);
  EXPECT_EQ(*h.write_line("AT", "\r\n"), 4u);
  EXPECT_EQ(*h.write_line("x"), 2u);
  EXPECT_EQ(pair.receive(11), "\xC3\xA9t\xC3\xA9" "AT\r\nx\n");
  // Raw access for the terminal tab: reads return within the read timeout.
  pair.send("raw bytes");
  EXPECT_EQ(h._require().read(4096), "raw bytes");
  EXPECT_EQ(h._require().read(4096), "");

  h.close();
  h.close();
  EXPECT_EQ(log.count("[INFO] Opened " + pair.port() + " @ 57600 baud."), 1);
  EXPECT_EQ(log.count("[INFO] Closed " + pair.port() + "."), 1);
}

TEST(Serial, StreamCleansSavesMatchesAndStopsOnMatch) {
  PtyPair pair;
  SerialHandler h(pair.port(), 115200, with_timeout(0.2));
  auto scope = h.scoped();
  std::string save = pair.dir() + "/console.log";
  { std::ofstream(save) << "old content\n"; }

  pair.send("boot\r\n\x1b[32mhost login:\x1b[0m \r\nafter\n");
  std::vector<std::string> seen, matched;
  auto summary = h.stream({.on_line = [&](const std::string& l) { seen.push_back(l); },
                           .on_match = [&](const std::string& l) { matched.push_back(l); },
                           .match = "login:",
                           .stop_on_match = true,
                           .save_to = save,
                           .append = false,
                           .timeout = 10.0});
  EXPECT_EQ(summary->lines, 2);
  EXPECT_EQ(summary->matches, std::vector<std::string>{"host login: "});
  EXPECT_TRUE(summary->matched);
  EXPECT_EQ(summary->saved_to, save);
  EXPECT_EQ(seen, (std::vector<std::string>{"boot", "host login: "}));
  EXPECT_EQ(matched, summary->matches);
  EXPECT_EQ(slurp(save), "boot\nhost login: \n");

  // Appending. The line after the match was not consumed above, and not lost
  // either: the next stream starts with it.
  pair.send("more\n");
  summary = h.stream({.match = "more", .stop_on_match = true, .save_to = save, .timeout = 10.0});
  EXPECT_EQ(summary->lines, 2);
  EXPECT_EQ(slurp(save), "boot\nhost login: \nafter\nmore\n");
}

TEST(Serial, OpenFailuresLeaveTheHandlerClosed) {
  PtyPair pair;
  std::string not_a_tty = pair.dir() + "/plain-file";
  { std::ofstream(not_a_tty) << "x"; }
  SerialSettings bad_size;
  bad_size.bytesize = 9;
  struct Case {
    std::string name, device;
    SerialSettings settings;
  } cases[] = {{"missing", pair.dir() + "/no-such-port", {}},
               {"not a terminal", not_a_tty, {}},
               {"bad setting", pair.port(), bad_size}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    SerialHandler raising(c.device, 115200, {.settings = c.settings, .log_callback = log.callback(), .quiet = true});
    expect_throw<SerialError>([&] { raising.open(); });
    EXPECT_FALSE(raising.is_open());

    SerialHandler safe(c.device, 115200,
                       {.settings = c.settings, .log_callback = log.callback(), .safe = true, .quiet = true});
    auto opened = safe.open();
    EXPECT_FALSE(opened);
    EXPECT_EQ(opened.action, "open");
    EXPECT_FALSE(safe.is_open());
    EXPECT_TRUE(log.has("[ERROR] open failed: ")) << log.joined();
    // Scoped use raises even for a safe-mode handler.
    expect_throw<SerialError>([&] { auto scope = safe.scoped(); });
    EXPECT_FALSE(safe.is_open());
  }
}

TEST(Serial, OperationsOnAClosedHandler) {
  SerialHandler h("/dev/ttyCLOSED", 115200, {.quiet = true});
  std::string message = "/dev/ttyCLOSED is not open. Call open() first.";
  EXPECT_EQ(expect_throw<SerialError>([&] { h.write("x"); }).what(), message);
  EXPECT_EQ(expect_throw<SerialError>([&] { h.stream(); }).what(), message);
  EXPECT_EQ(expect_throw<SerialError>([&] { h.iter_lines()->next(); }).what(), message);
  auto written = h.write_line("x", "\n", true);
  EXPECT_FALSE(written);
  EXPECT_EQ(written.action, "write_line");
  EXPECT_EQ(written.error_message(), message);
  auto streamed = h.stream({.safe = true});
  EXPECT_EQ(streamed.action, "stream");
  EXPECT_FALSE(streamed);
}

TEST(Serial, PortsAreListed) {
  ASSERT_TRUE(serial_available());
  for (const auto& port : list_serial_ports()) {
    SCOPED_TRACE(port.repr());
    EXPECT_FALSE(port.device.empty());
    EXPECT_FALSE(port.description.empty());
    EXPECT_FALSE(port.hwid.empty());
  }
}
