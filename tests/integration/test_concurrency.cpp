// One handler used from several threads at once, each on its own channel.
// These tests also run under ThreadSanitizer (label "tsan").

#include <atomic>
#include <thread>

#include "ssh/handler_access.hpp"
#include "helpers.hpp"
#include "ssh/channel_ops.hpp"

using namespace corvane;
using namespace corvane_test;

TEST(Concurrency, EightThreadsRunCommandsOnOneHandler) {
  SSHHandler h(pw_config());
  ASSERT_TRUE(h.connect());
  constexpr int kThreads = 8, kCommands = 15;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCommands; ++i) {
        std::string tag = std::to_string(t) + "-" + std::to_string(i);
        // Output larger than one packet, so reads of different channels interleave.
        auto r = h.run("for n in $(seq 1 2000); do echo " + tag + "; done; echo " + tag + " >&2");
        std::string expected;
        for (int n = 0; n < 2000; ++n) expected += tag + "\n";
        if (r->stdout_text == expected && r->stderr_text == tag + "\n" && r->ok()) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kCommands);
}

TEST(Concurrency, CommandsRunWhileAnotherThreadBlocksOnALongChannel) {
  auto cfg = pw_config();
  cfg.keepalive_interval = 1;  // the keepalive thread joins in as a third user of the session
  SSHHandler h(cfg);
  ASSERT_TRUE(h.connect());
  auto t = detail::HandlerAccess::current_transport(h);
  detail::Channel ch = detail::open_session_channel(t, detail::Deadline::in(5.0));
  detail::drive_call(*t, [&] { return ssh_channel_request_exec(ch.get(), "sleep 1; echo late; sleep 1; echo done"); },
                     detail::Deadline::in(5.0), "exec");
  std::string got;
  std::thread reader([&] {
    std::vector<char> buf(4096);
    for (;;) {
      std::optional<int> n;
      auto st = t->drive<int>(
          [&]() -> std::optional<int> {
            int r = ssh_channel_read_nonblocking(ch.get(), buf.data(), buf.size(), 0);
            if (r > 0 || r == SSH_EOF || r == SSH_ERROR) return r;
            if (ssh_channel_is_eof(ch.get())) return SSH_EOF;
            return std::nullopt;
          },
          detail::Deadline::in(10.0), n);
      if (st != detail::WaitStatus::Done || *n <= 0) break;
      got.append(buf.data(), static_cast<std::size_t>(*n));
    }
  });
  // While the reader waits, commands keep completing promptly.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(h.run("echo " + std::to_string(i))->text(), std::to_string(i));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.5);
  reader.join();
  EXPECT_EQ(got, "late\ndone\n");
}
