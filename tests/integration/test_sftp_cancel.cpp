// Cancelled transfers, SFTP time limits and realpath against the real sshd:
// a stop token ends a 1 GiB push or pull half-way without leaving a partial
// file or touching the old one; a stuck sftp-server makes calls time out and
// the next call get a fresh client.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <set>
#include <stop_token>
#include <thread>

#include "sftp_fixture.hpp"

using namespace corvane;
using namespace corvane_test;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A sparse file of `size` bytes (reads as zeros), so a 1 GiB source costs no disk.
void sparse_file(const fs::path& p, std::uint64_t size) {
  write_file(p, "");
  fs::resize_file(p, size);
}

// Names in a folder, hidden ones included (where a temporary would show).
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The temporaries a transfer writes are ".{name}.corvane-XXXXXX" beside the target.
std::vector<fs::path> temporaries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".corvane-") != std::string::npos)
      out.push_back(e.path());
  return out;
}

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

enum class Kind { Push, Pull, ScpPush, ScpPull };

struct CancelCase {
  const char* name;
  Kind kind;
  bool target_exists;  // pre-created with known content, which must survive
  bool safe;           // the error comes back as a failed result
  bool from_thread;    // stop requested by another thread, not the callback
  std::uint64_t size;
};

class CancelTest : public SftpTest, public testing::WithParamInterface<CancelCase> {};

TEST_P(CancelTest, StopsWithinASecondAndLeavesNoPartialFile) {
  const auto& c = GetParam();
  const bool push = c.kind == Kind::Push || c.kind == Kind::ScpPush;
  const std::string old_content = "the old content, which must survive\n";
  fs::path src_dir = push ? local : fs::path(remote);
  fs::path dst_dir = push ? fs::path(remote) : local;
  fs::path src = src_dir / "big.bin";
  fs::path dst = dst_dir / "target.bin";
  sparse_file(src, c.size);
  if (!push) give(src);
  if (c.target_exists) {
    write_file(dst, old_content);
    if (push) give(dst);
  }
  auto before = names_in(dst_dir);

  std::stop_source stop;
  std::atomic<std::int64_t> done{0};
  std::atomic<Clock::rep> stopped_at{0};
  std::atomic<bool> temp_private{true}, temp_seen{false};
  auto request_stop = [&] {
    stopped_at = Clock::now().time_since_epoch().count();
    stop.request_stop();
  };
  ProgressCallback progress = [&](std::int64_t now, std::int64_t total) {
    done = now;
    if (!push && !temp_seen) {
      // While it arrives, the local file (a new one, or the temporary beside
      // the old one) is readable by its owner only.
      auto arriving = temporaries(dst_dir);
      if (!c.target_exists) arriving.push_back(dst);
      for (const auto& t : arriving) {
        struct stat st {};
        if (::stat(t.c_str(), &st) == 0) {
          temp_seen = true;
          if (st.st_mode & 077) temp_private = false;
        }
      }
    }
    if (!c.from_thread && now >= total / 2 && !stop.stop_requested()) request_stop();
  };
  std::jthread watcher;
  if (c.from_thread) {
    watcher = std::jthread([&](std::stop_token quit) {
      while (!quit.stop_requested() && done < static_cast<std::int64_t>(c.size / 2))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!quit.stop_requested()) request_stop();
    });
  }

  OperationResult<TransferResult> r;
  std::string from = src.string(), to = dst.string();
  auto run = [&] {
    switch (c.kind) {
      case Kind::Push:
        r = h.push(from, to, {.callback = progress, .safe = c.safe, .stop = stop.get_token()});
        break;
      case Kind::Pull:
        r = h.pull(from, to, {.callback = progress, .safe = c.safe, .stop = stop.get_token()});
        break;
      case Kind::ScpPush:
        r = h.scp_push(from, to, {.callback = progress, .safe = c.safe, .stop = stop.get_token()});
        break;
      case Kind::ScpPull:
        r = h.scp_pull(from, to, {.callback = progress, .safe = c.safe, .stop = stop.get_token()});
        break;
    }
  };
  std::string message;
  if (c.safe) {
    run();
    ASSERT_FALSE(r);
    ASSERT_EQ(error_kind(r.error), "SSHCancelledError") << r.error_message();
    message = r.error_message();
  } else {
    message = expect_throw<SSHCancelledError>(run).what();
  }
  auto returned = Clock::now();
  if (watcher.joinable()) {
    watcher.request_stop();
    watcher.join();
  }

  ASSERT_NE(stopped_at.load(), 0) << "the transfer ended before it was stopped";
  double after_stop = seconds(returned - Clock::time_point(Clock::duration(stopped_at.load())));
  EXPECT_LT(after_stop, 1.0);
  std::printf("[ measured ] %s: returned %.0f ms after the stop, at %lld of %llu bytes\n", c.name,
              after_stop * 1000, static_cast<long long>(done.load()),
              static_cast<unsigned long long>(c.size));
  EXPECT_LT(done.load(), static_cast<std::int64_t>(c.size));
  EXPECT_EQ(message, "Transfer cancelled: " + from + " -> " + to);
  EXPECT_EQ(names_in(dst_dir), before) << "a partial or temporary file was left behind";
  if (c.target_exists) {
    EXPECT_EQ(read_file(dst), old_content);
  }
  if (!push) {
    EXPECT_TRUE(temp_seen) << "the download never showed its file";
    EXPECT_TRUE(temp_private);
  }
  // The handler is fine afterwards.
  EXPECT_TRUE(h.listdir(remote));
}

INSTANTIATE_TEST_SUITE_P(
    Sftp, CancelTest,
    testing::Values(CancelCase{"PushOverOldFile", Kind::Push, true, false, false, kGiB},
                    CancelCase{"PushToNewFileSafeFromThread", Kind::Push, false, true, true, kGiB},
                    CancelCase{"PullOverOldFileSafeFromThread", Kind::Pull, true, true, true, kGiB},
                    CancelCase{"PullToNewFile", Kind::Pull, false, false, false, kGiB},
                    CancelCase{"ScpPushOverOldFile", Kind::ScpPush, true, false, false, kGiB / 4},
                    CancelCase{"ScpPullOverOldFile", Kind::ScpPull, true, false, true, kGiB / 4}),
    [](const testing::TestParamInfo<CancelCase>& i) { return std::string(i.param.name); });

TEST_F(SftpTest, CompletedTransfersReplaceTheTargetAndKeepItsMode) {
  // The temporary-then-rename path must still give the target the old file's
  // permissions and leave nothing else behind.
  std::string data = pattern(3 * 1024 * 1024 + 7);
  write_file(local / "a.bin", data);
  put(remote + "/a.bin", "old");
  ::chmod((remote + "/a.bin").c_str(), 0750);
  ASSERT_TRUE(h.push((local / "a.bin").string(), remote + "/a.bin"));
  EXPECT_EQ(read_file(remote + "/a.bin"), data);
  EXPECT_EQ(fs::status(remote + "/a.bin").permissions() & fs::perms::all,
            static_cast<fs::perms>(0750));

  write_file(local / "b.bin", "old");
  ::chmod((local / "b.bin").c_str(), 0640);
  ASSERT_TRUE(h.pull(remote + "/a.bin", (local / "b.bin").string()));
  EXPECT_EQ(read_file(local / "b.bin"), data);
  EXPECT_EQ(fs::status(local / "b.bin").permissions() & fs::perms::all,
            static_cast<fs::perms>(0640));

  // A new local file gets the usual mode (umask applied), not the temporary's 0600.
  mode_t mask = ::umask(022);
  ::umask(mask);
  ASSERT_TRUE(h.pull(remote + "/a.bin", (local / "c.bin").string()));
  EXPECT_EQ(fs::status(local / "c.bin").permissions() & fs::perms::all,
            static_cast<fs::perms>(0666 & ~mask));

  // Through a link, the file behind it is replaced and the link stays.
  fs::create_symlink(local / "b.bin", local / "link.bin");
  ASSERT_TRUE(h.pull(remote + "/a.bin", (local / "link.bin").string()));
  EXPECT_TRUE(fs::is_symlink(local / "link.bin"));
  EXPECT_EQ(read_file(local / "b.bin"), data);

  ASSERT_TRUE(h.scp_push((local / "a.bin").string(), remote + "/s.bin"));
  ASSERT_TRUE(h.scp_pull(remote + "/s.bin", (local / "s.bin").string()));
  EXPECT_EQ(read_file(local / "s.bin"), data);
  EXPECT_TRUE(temporaries(local).empty());
  EXPECT_TRUE(temporaries(remote).empty());
}

// Resumes a stopped process when the test leaves, however it leaves.
struct Resume {
  int pid = 0;
  ~Resume() {
    if (pid > 0) ::kill(pid, SIGCONT);
  }
};

TEST_F(SftpTest, StuckServerTimesOutAndTheNextCallUsesAFreshClient) {
  auto config = pw_config();
  config.command_timeout = 3.0;
  SSHHandler s(config);
  ASSERT_TRUE(s.connect());
  ASSERT_TRUE(s.stat(remote));  // opens the shared client
  auto servers = sftp_servers_of(s);
  ASSERT_EQ(servers.size(), 1u);
  Resume resume{servers.front()};
  ASSERT_EQ(::kill(resume.pid, SIGSTOP), 0);

  auto t0 = Clock::now();
  std::atomic<double> listed_after{-1};
  std::string listed_error;
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto started = Clock::now();
    auto r = s.listdir(remote, {.safe = true});
    listed_after = seconds(Clock::now() - started);
    if (!r) listed_error = error_kind(r.error);
  });
  expect_throw<SSHTimeoutError>([&] { s.stat(remote); });
  double stat_took = seconds(Clock::now() - t0);
  other.join();
  EXPECT_GE(stat_took, 2.9);
  EXPECT_LT(stat_took, 4.5);
  // The listing started 1.5 s later on the same stuck client; it fails with
  // the stat instead of waiting out its own 3 s.
  EXPECT_EQ(listed_error, "SSHTimeoutError");
  EXPECT_GE(listed_after.load(), 0.0);
  EXPECT_LT(listed_after.load(), 2.5);

  // A new call opens a fresh client while the old server process still hangs.
  auto t1 = Clock::now();
  ASSERT_TRUE(s.stat(remote, {.safe = true}));
  EXPECT_LT(seconds(Clock::now() - t1), 2.0);
  auto now = sftp_servers_of(s);
  EXPECT_EQ(std::count(now.begin(), now.end(), resume.pid), 1) << "the stuck one is still there";
  EXPECT_EQ(now.size(), 2u);

  ::kill(resume.pid, SIGCONT);
  resume.pid = 0;
  ASSERT_TRUE(s.listdir(remote));
  EXPECT_TRUE(s.realpath(remote));
}

TEST_F(SftpTest, RealpathOfDotAndOfRelativePaths) {
  passwd* pw = ::getpwnam(env().get("SSH_PW_USER").c_str());
  ASSERT_NE(pw, nullptr);
  std::string home = fs::canonical(pw->pw_dir).string();
  EXPECT_EQ(h.realpath(".").unwrap(), home);
  EXPECT_EQ(h.realpath("").unwrap(), home);

  ASSERT_TRUE(h.makedirs(remote + "/a/b"));
  std::string canonical_remote = fs::canonical(remote).string();
  // Relative to the home folder, with "..", "." and Windows separators on the way.
  std::string rel = fs::relative(canonical_remote, home).string();
  EXPECT_EQ(h.realpath(rel + "/a/./b/..").unwrap(), canonical_remote + "/a");
  EXPECT_EQ(h.realpath(rel + "\\a\\b").unwrap(), canonical_remote + "/a/b");
  EXPECT_EQ(h.realpath(canonical_remote + "//a/").unwrap(), canonical_remote + "/a");

  auto missing = h.realpath(remote + "/no/such/dir", {.safe = true});
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_kind(missing.error), "SFTPStatusError");
}

}  // namespace
