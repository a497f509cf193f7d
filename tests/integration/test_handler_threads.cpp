// One handler shared by many threads while its connection is dropped under
// them, descriptors after many connections, abandoned channel opens and
// cancelled connects. These tests also run under the sanitizers.

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "helpers.hpp"
#include "server_side.hpp"
#include "ssh/channel_ops.hpp"
#include "ssh/handler_access.hpp"

using namespace corvane;
using namespace corvane_test;
using detail::HandlerAccess;
using Clock = std::chrono::steady_clock;

namespace {

int open_descriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the listing's own
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

// Eight threads run commands while another thread takes the connection away
// ten times: every result is the thread's own output or SSHConnectionError,
// and each drop costs one reconnect, whichever thread notices it.
TEST(HandlerThreads, CommandsSurviveDropsFromAnotherThread) {
  struct Case {
    const char* name;
    bool kill_server;
  };
  for (const Case& c : {Case{"disconnect", false}, Case{"server killed", true}}) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    SSHHandler h(pw_config(), {.log_callback = log.callback(), .safe = true, .quiet = true});
    ASSERT_TRUE(h.connect());
    std::atomic<bool> done{false};
    std::atomic<int> ok{0}, lost{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; !done; ++i) {
          std::string word = "t" + std::to_string(t) + "-" + std::to_string(i);
          auto r = h.run("echo " + word);
          if (r && r->stdout_text == word + "\n") {
            ++ok;
          } else if (!r && error_kind(r.error) == "SSHConnectionError") {
            ++lost;
          } else {
            ++wrong;
            ADD_FAILURE() << (r ? "output " + r->stdout_text : error_repr(r.error));
          }
        }
      });
    }
    int drops = 0;
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (c.kill_server) drops += kill_server_side(h) > 0;
      else h.disconnect(), ++drops;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    done = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(ok, 8);
    EXPECT_GE(drops, 3);
    // The first connect plus at most one per drop.
    EXPECT_LE(log.count("Connected to "), 1 + drops) << log.joined();
    EXPECT_TRUE(h.run("true"));
  }
}

// A reader blocked in recv while another thread closes the shell: the reader
// sees the end of the stream, never freed memory.
TEST(HandlerThreads, ClosingAShellUnderItsReader) {
  SSHHandler h(pw_config());
  ASSERT_TRUE(h.connect());
  for (int round = 0; round < 200; ++round) {
    auto shell = h.open_shell().unwrap();
    std::atomic<bool> ended{false};
    std::thread reader([&] {
      while (shell.recv(4096, 0.2)) {
      }
      ended = true;
    });
    std::this_thread::sleep_for(std::chrono::microseconds(round * 37 % 5000));
    shell.close();
    reader.join();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(shell.is_closed() || shell.is_eof());
  }
  EXPECT_EQ(h.run("echo after")->stdout_text, "after\n");
}

// Twenty connections made and dropped leave no descriptor behind, directly,
// through the jump host and in a pool.
TEST(HandlerThreads, NoDescriptorOutlivesItsConnection) {
  struct Case {
    const char* name;
    std::function<void()> cycle;
  };
  std::vector<Case> cases{
      {"direct",
       [] {
         SSHHandler h(pw_config());
         ASSERT_TRUE(h.connect());
         ASSERT_TRUE(h.run("true"));
         h.disconnect();
       }},
      {"jump host",
       [] {
         SSHHandler h(jump_config());
         auto scope = h.scoped();
         ASSERT_TRUE(h.run("true"));
       }},
      {"pool of 5",
       [] {
         auto configs = fleet_configs(0, 5);
         SSHPool pool(configs);
         pool.run("true");
         pool.close();
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.cycle();  // loggers and other once-per-process state settle first
    int before = open_descriptors();
    for (int i = 0; i < 20; ++i) c.cycle();
    EXPECT_EQ(open_descriptors(), before);
  }
}

// Channel opens given up before the server answered are closed once it does:
// twelve of them (sshd allows ten sessions) do not block the next command.
TEST(HandlerThreads, AbandonedChannelOpensDoNotPileUp) {
  SSHHandler h(pw_config());
  ASSERT_TRUE(h.connect());
  auto t = HandlerAccess::live_transport(h);
  int timed_out = 0;
  for (int i = 0; i < 12; ++i) {
    try {
      detail::open_session_channel(t, detail::Deadline::in(1e-7));
    } catch (const detail::WaitTimeout&) {
      ++timed_out;
    }
  }
  EXPECT_GE(timed_out, 10);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(h.run("echo fine")->stdout_text, "fine\n");
}

// A connect cancelled by its stop token, or by disconnect() from another
// thread, returns within a second wherever it waits.
TEST(HandlerThreads, ConnectIsCancelledWithinASecond) {
  struct Case {
    const char* name;
    const char* port_var;
    bool by_disconnect;
  };
  for (const Case& c : {Case{"silent server, stop token", "BLACKHOLE_PORT", false},
                        Case{"silent server, disconnect", "BLACKHOLE_PORT", true},
                        Case{"closed port back-off, stop token", "CLOSED_PORT", false},
                        Case{"closed port back-off, disconnect", "CLOSED_PORT", true}}) {
    SCOPED_TRACE(c.name);
    auto cfg = pw_config(env().port(c.port_var));
    cfg.banner_timeout = 30.0;
    cfg.max_retries = 3;
    cfg.retry_backoff = 10.0;
    cfg.diagnose_on_failure = true;
    SSHHandler h(cfg, {.quiet = true});
    std::stop_source stop;
    Clock::time_point stopped_at;
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      stopped_at = Clock::now();
      if (c.by_disconnect) h.disconnect();
      else stop.request_stop();
    });
    auto started = Clock::now();
    auto r = h.connect({.safe = true, .stop = stop.get_token()});
    auto returned = Clock::now();
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(error_kind(r.error), "SSHCancelledError") << error_repr(r.error);
    EXPECT_LT(std::chrono::duration<double>(returned - stopped_at).count(), 1.0);
    EXPECT_GT(seconds_since(started), 0.4);
    EXPECT_FALSE(h.is_connected());
  }
}

// A GUI thread must never block on a full SSH window: the non-blocking send
// reports 0 once the remote stops reading, and the timed send gives up.
TEST(HandlerThreads, SendsIntoAFullWindowDoNotBlock) {
  SSHHandler h(pw_config());
  auto shell = h.open_shell().unwrap();
  shell.send("stty -echo -icanon; sleep 600");  // nothing reads standard input
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string block(64 * 1024, 'x');
  std::size_t taken = 0, last = 1;
  auto started = Clock::now();
  while (last != 0 && taken < (256u << 20) && seconds_since(started) < 20) {
    last = shell.send_bytes_nowait(block);
    taken += last;
    if (last == 0) {  // give queued bytes a moment, then ask once more
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      last = shell.send_bytes_nowait(block);
      taken += last;
    }
  }
  EXPECT_EQ(last, 0u) << taken << " bytes taken without the window filling";
  auto before = Clock::now();
  EXPECT_THROW(shell.send_bytes(block, 0.5), SSHTimeoutError);
  EXPECT_LT(seconds_since(before), 2.0);
  shell.close();
  EXPECT_EQ(h.run("echo alive")->stdout_text, "alive\n");
}
