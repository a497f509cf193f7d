// push and pull over SFTP against the real sshd: files, trees, failures, a
// server killed mid-transfer, flat memory for big files, concurrent transfers.

#include <arpa/inet.h>
#include <dirent.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "server_side.hpp"
#include "ssh/handler_access.hpp"
#include "sftp_fixture.hpp"
#include "ssh/sftp_client.hpp"

using namespace corvane;
using namespace corvane_test;

namespace {

// Checks push and pull over SFTP: single files and whole trees, failure messages, interrupted and
// killed transfers, memory use with very large files, and transfers running at the same time as a
// listing. Progress stores every (done, total) pair the transfer reports and then checks that they
// form one growing series ending at the size. tree_of turns a directory tree into a map from
// relative path to a size-and-hash digest, so a pushed tree and a pulled one can be compared as
// two maps. The transfers use the fixture's handler h, except where a test needs its own handler
// to kill or to log.
struct Progress {
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  ProgressCallback callback() {
    // The callback captures this, so the Progress object must outlive any transfer that calls it.
    return [this](std::int64_t done, std::int64_t total) { calls.emplace_back(done, total); };
  }
  // Growing byte counts that end at the size, the total always being the size.
  void expect_complete(std::int64_t size) const {
    ASSERT_FALSE(calls.empty());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].second, size);
      // The counts must grow strictly from one report to the next.
      if (i) EXPECT_GT(calls[i].first, calls[i - 1].first);
    }
    EXPECT_EQ(calls.back().first, size);
  }
};

// Every directory ("name/") and regular file below root, by relative path,
// with a digest of the file's content.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    auto rel = fs::relative(it->path(), root).string();
    // is_directory and is_regular_file follow links, so a directory link is recorded with a
    // trailing slash even though the iterator does not descend into it, and a file link gets its
    // target's digest.
    if (it->is_directory()) out[rel + "/"] = "";
    else if (it->is_regular_file()) {
      std::string data = read_file(it->path());
      // A digest is the size and the hash joined by a colon, such as "3:" followed by a hash for
      // "top".
      out[rel] = std::to_string(data.size()) + ":" + std::to_string(std::hash<std::string>{}(data));
    }
  }
  return out;
}

}  // namespace

TEST_F(SftpTest, PushAndPullOneFileWithProgress) {
  std::string data = pattern(5 * 1024 * 1024 + 123);
  write_file(local / "a.bin", data);

  Progress up;
  // The backslash target has parents that do not exist yet; push creates logs/today, and the
  // result reports the path with forward slashes.
  auto r = h.push((local / "a.bin").string(), remote + "\\logs\\today\\a.bin",
                  {.callback = up.callback()})
               .unwrap();
  EXPECT_EQ(read_file(remote + "/logs/today/a.bin"), data);
  EXPECT_EQ(r.source, (local / "a.bin").string());
  EXPECT_EQ(r.dest, remote + "/logs/today/a.bin");
  EXPECT_EQ(r.direction, "push");
  EXPECT_EQ(r.protocol, "sftp");
  EXPECT_EQ(r.size_bytes, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(r.files, 1);
  up.expect_complete(static_cast<std::int64_t>(data.size()));
  // About 5 MiB should produce more than ten progress reports rather than one at the end.
  EXPECT_GT(up.calls.size(), 10u);

  Progress down;
  auto p = h.pull(remote + "/logs/today/a.bin", (local / "new/dir/b.bin").string(),
                  {.callback = down.callback()})
               .unwrap();
  EXPECT_EQ(read_file(local / "new/dir/b.bin"), data);
  EXPECT_EQ(p.source, remote + "/logs/today/a.bin");
  EXPECT_EQ(p.direction, "pull");
  EXPECT_EQ(p.size_bytes, static_cast<std::int64_t>(data.size()));
  down.expect_complete(static_cast<std::int64_t>(data.size()));

  // Empty files still report once, at their size.
  write_file(local / "empty", "");
  Progress none;
  // A zero-byte file still produces exactly one report, (0, 0), which expect_complete(0) accepts.
  EXPECT_EQ(h.push((local / "empty").string(), remote + "/empty", {.callback = none.callback()})
                ->size_bytes,
            0);
  none.expect_complete(0);
  Progress none_back;
  EXPECT_EQ(h.pull(remote + "/empty", (local / "empty2").string(), {.callback = none_back.callback()})
                ->size_bytes,
            0);
  none_back.expect_complete(0);
  EXPECT_TRUE(fs::exists(local / "empty2"));

  // A push replaces (truncates) a longer remote file.
  write_file(local / "short", "abc");
  // The 3-byte push replaces the 5 MiB remote file completely, leaving only "abc".
  h.push((local / "short").string(), remote + "/logs/today/a.bin").unwrap();
  EXPECT_EQ(read_file(remote + "/logs/today/a.bin"), "abc");
}

TEST_F(SftpTest, TreesRoundTripWithHiddenEmptyLinkedAndNonAsciiEntries) {
  fs::path src = local / "src";
  write_file(src / "top.txt", "top");
  write_file(src / ".hidden", "dot");
  write_file(src / "n\xc3\xa4sted/deeper/\xe6\x97\xa5\xe6\x9c\xac.txt", pattern(70000));
  fs::create_directories(src / "empty");
  fs::create_symlink("top.txt", src / "link-to-file");
  fs::create_directory_symlink("n\xc3\xa4sted", src / "link-to-dir");  // pushed as a directory
  fs::create_directory_symlink(".", src / "loop");                      // passed over
  fs::create_symlink("missing", src / "dangling");                       // passed over

  LogCapture logs;
  SSHHandler lh(pw_config(), {.log_callback = logs.callback()});
  auto r = lh.push(src.string(), remote + "/dst", {.recursive = true}).unwrap();
  // Contents go directly into the target directory.
  EXPECT_TRUE(fs::is_regular_file(remote + "/dst/top.txt"));
  EXPECT_TRUE(fs::is_directory(remote + "/dst/empty"));
  EXPECT_EQ(read_file(remote + "/dst/link-to-file"), "top");
  EXPECT_EQ(read_file(remote + "/dst/link-to-dir/deeper/\xe6\x97\xa5\xe6\x9c\xac.txt"), pattern(70000));
  EXPECT_FALSE(fs::exists(remote + "/dst/loop"));
  EXPECT_FALSE(fs::exists(remote + "/dst/dangling"));
  // The five files are top.txt, .hidden, the nested file, link-to-file, and the nested file again
  // through link-to-dir, which is 3 + 3 + 70000 + 3 + 70000 bytes.
  EXPECT_EQ(r.files, 5);
  EXPECT_EQ(r.size_bytes, 3 + 3 + 70000 + 3 + 70000);
  EXPECT_NE(r.str().find("(5 files, "), std::string::npos) << r.str();
  // The loop link is skipped with a warning, and each file pushed gets an info line naming its
  // source and its target.
  EXPECT_TRUE(logs.has("[WARNING] Skipping " + (src / "loop").string()));
  EXPECT_TRUE(logs.has("[INFO] PUSH " + (src / ".hidden").string() + " -> " + remote + "/dst/.hidden"));

  // A remote link to a file comes back as a file; one to a directory is not followed.
  fs::create_symlink("top.txt", remote + "/dst/remote-link");
  fs::create_directory_symlink("empty", remote + "/dst/remote-dir-link");
  // The remote file link comes back as a sixth file of 3 bytes, and the remote directory link is
  // left out.
  auto back = lh.pull(remote + "/dst", (local / "back").string(), {.recursive = true}).unwrap();
  auto expected = tree_of(remote + "/dst");
  expected.erase("remote-dir-link/");
  // The expected map drops the directory link and gives remote-link the content of top.txt.
  expected["remote-link"] = expected["top.txt"];
  EXPECT_EQ(tree_of(local / "back"), expected);
  EXPECT_EQ(back.files, 6);
  EXPECT_EQ(back.size_bytes, r.size_bytes + 3);
  EXPECT_EQ(back.direction, "pull");

  // An empty directory: created, nothing counted.
  auto empty = lh.push((src / "empty").string(), remote + "/e", {.recursive = true}).unwrap();
  EXPECT_EQ(empty.files, 0);
  EXPECT_TRUE(fs::is_directory(remote + "/e"));
  EXPECT_NE(empty.str().find("(0 files, "), std::string::npos);
}

TEST_F(SftpTest, PullNeverWritesOutsideTheDestination) {
  // Names a server could send that must never become local path components.
  for (auto bad : {"..", ".", "a/b", "../escape"})
    EXPECT_FALSE(detail::safe_local_name(bad)) << bad;
  EXPECT_TRUE(detail::safe_local_name("..hidden"));
  EXPECT_TRUE(detail::safe_local_name("back\\slash"));

  // Through the real server: a tree with odd but legal names stays inside.
  put(remote + "/t/..dots", "1");
  put(remote + "/t/back\\slash", "2");
  // Both odd names arrive as plain files directly under in, giving 2 files.
  auto r = h.pull(remote + "/t", (local / "in").string(), {.recursive = true}).unwrap();
  EXPECT_EQ(r.files, 2);
  EXPECT_EQ(read_file(local / "in/..dots"), "1");
  EXPECT_EQ(read_file(local / "in/back\\slash"), "2");
}

TEST_F(SftpTest, TransferFailuresAreClean) {
  write_file(local / "f", "data");
  fs::create_directories(local / "d");
  put(remote + "/file", "x");
  ASSERT_TRUE(h.mkdir(remote + "/ro", {.mode = 0555}));
  std::string l = local.string();

  struct Case {
    std::string what;
    std::function<OperationResult<TransferResult>()> op;
    std::string message;  // the whole message, or its start when it ends in "…"
  } cases[] = {
      {"missing local", [&] { return h.push(l + "/nope", remote + "/x", {.safe = true}); },
       "Local path does not exist: " + l + "/nope"},
      {"local dir", [&] { return h.push(l + "/d", remote + "/x", {.safe = true}); },
       l + "/d is a directory; pass recursive=True."},
      {"missing remote", [&] { return h.pull(remote + "\\nope", l + "/x", {.safe = true}); },
       "Remote path does not exist: " + remote + "/nope"},
      {"remote dir", [&] { return h.pull(remote, l + "/x", {.safe = true}); },
       remote + " is a directory; pass recursive=True."},
      {"file onto a remote dir", [&] { return h.push(l + "/f", remote, {.safe = true}); },
       "Failed to push " + l + "/f -> " + remote + ": Failure: " + remote},
      {"dir onto a remote file",
       [&] { return h.push(l + "/d", remote + "/file", {.recursive = true, .safe = true}); },
       "Failed to push " + l + "/d -> " + remote + "/file: Not a directory: " + remote + "/file"},
      {"no write permission", [&] { return h.push(l + "/f", remote + "/ro/f", {.safe = true}); },
       "Failed to push " + l + "/f -> " + remote + "/ro/f: Permission denied: " + remote + "/ro/f"},
  };
  // Each case runs with the safe option; the result must fail, carry the exact message, and
  // rethrow an SSHTransferError on unwrap.
  for (auto& c : cases) {
    auto r = c.op();
    ASSERT_FALSE(r) << c.what;
    // Only the two pull cases have action "pull"; every other case is a push.
    EXPECT_EQ(r.action, c.what == "missing remote" || c.what == "remote dir" ? "pull" : "push");
    EXPECT_EQ(r.error_message(), c.message) << c.what;
    EXPECT_THROW(r.unwrap(), SSHTransferError) << c.what;
  }
  // The failed tree push leaves the existing remote file untouched, and the push into the
  // read-only directory leaves nothing there.
  EXPECT_EQ(read_file(remote + "/file"), "x");
  EXPECT_FALSE(fs::exists(remote + "/ro/f"));
}

TEST_F(SftpTest, FailedSinglePullRemovesOnlyAFileItCreated) {
  put(remote + "/big", pattern(8 * 1024 * 1024));
  write_file(local / "existing", "keep me");
  // Past 1 MiB the callback throws. This pull has no safe option, so the exception comes straight
  // out of pull.
  auto interrupt = [](std::int64_t done, std::int64_t) {
    if (done > 1024 * 1024) throw std::runtime_error("interrupted");
  };
  for (auto name : {"new", "existing"}) {
    auto target = (local / name).string();
    EXPECT_THROW(h.pull(remote + "/big", target, {.callback = interrupt}), std::runtime_error);
    // The file the pull created is removed again, while the file that existed before it stays.
    EXPECT_EQ(fs::exists(target), std::string(name) == "existing") << name;
  }
  // The handler and its connection stay usable.
  EXPECT_EQ(h.pull(remote + "/big", (local / "new").string())->size_bytes, 8 * 1024 * 1024);
}

TEST_F(SftpTest, ServerKilledMidTransfer) {
  put(remote + "/big", pattern(64 * 1024 * 1024));
  write_file(local / "up.bin", pattern(64 * 1024 * 1024, 7));
  for (std::string direction : {"pull", "push"}) {
    // Each direction uses its own handler, so killing its server side leaves the fixture's h
    // alone.
    SSHHandler k(pw_config());
    ASSERT_TRUE(k.connect());
    bool killed = false;
    auto kill_once = [&](std::int64_t done, std::int64_t) {
      // The kill happens once, after 4 MiB, and killed is set only when kill_server_side reports
      // more than zero.
      if (!killed && done > 4 * 1024 * 1024) killed = kill_server_side(k) > 0;
    };
    std::string target = (local / "down.bin").string();
    auto r = direction == "pull"
                 ? k.pull(remote + "/big", target, {.callback = kill_once, .safe = true})
                 : k.push((local / "up.bin").string(), remote + "/up.bin",
                          {.callback = kill_once, .safe = true});
    ASSERT_TRUE(killed) << direction;
    ASSERT_FALSE(r) << direction;
    // rfind at position 0 checks that the message starts with "Failed to pull " or "Failed to push
    // ".
    EXPECT_EQ(r.error_message().rfind("Failed to " + direction + " ", 0), 0u) << r.error_message();
    EXPECT_THROW(r.unwrap(), SSHTransferError);
    // An interrupted pull into a new file leaves no file at the target.
    if (direction == "pull") EXPECT_FALSE(fs::exists(target));
    // The next operation reconnects.
    EXPECT_TRUE(k.exists(remote + "/big").unwrap());
  }
}

TEST_F(SftpTest, BigFilesStreamWithFlatMemory) {
  // 2 GiB, sparse here; the server writes it out in full.
  constexpr std::int64_t kSize = 2LL * 1024 * 1024 * 1024;
  {
    // Resizing an empty file to 2 GiB makes it sparse here, so the local source costs no disk.
    std::ofstream(local / "big.bin").close();
    fs::resize_file(local / "big.bin", kSize);
  }
  // This write opens and uses the client before the baseline is read, so its setup is not counted
  // as growth.
  h.write_text(remote + "/warm-up", std::string(1 << 20, 'w')).unwrap();
  std::int64_t before = peak_rss_kib();
  std::int64_t last = 0;
  auto r = h.push((local / "big.bin").string(), remote + "/big.bin",
                  {.callback = [&](std::int64_t done, std::int64_t) { last = done; }})
               .unwrap();
  EXPECT_EQ(r.size_bytes, kSize);
  EXPECT_EQ(last, kSize);
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(remote + "/big.bin")), kSize);
  auto p = h.pull(remote + "/big.bin", (local / "back.bin").string()).unwrap();
  EXPECT_EQ(p.size_bytes, kSize);
  std::int64_t growth_kib = peak_rss_kib() - before;
  // 2 GiB moves in each direction, 4 GiB in all, yet peak memory may grow by less than 64 MiB.
  EXPECT_LT(growth_kib, 64 * 1024) << "peak memory grew by " << growth_kib << " KiB";
  fs::remove(remote + "/big.bin");
}

// Two transfers, each on its own SFTP channel, while the shared client lists
// a directory from a third thread; also run under ThreadSanitizer.
TEST_F(SftpTest, TwoTransfersAndAListingAtOnce) {
  std::string up = pattern(24 * 1024 * 1024, 3), down = pattern(24 * 1024 * 1024, 4);
  write_file(local / "up.bin", up);
  put(remote + "/down.bin", down);
  put(remote + "/listed/a", "a");
  put(remote + "/listed/b", "b");
  ASSERT_TRUE(h.connect());
  // The shared client is opened before the threads start, so the lister and the transfers all find
  // it already open.
  detail::HandlerAccess::sftp(h);

  std::atomic<bool> done{false};
  std::atomic<int> listings{0}, bad_listings{0};
  std::thread lister([&] {
    // Each listing must return exactly the two entries a and b; any other outcome counts as bad.
    while (!done) {
      auto names = h.listdir(remote + "/listed", {.safe = true});
      if (names && names->size() == 2) ++listings;
      else ++bad_listings;
    }
  });
  OperationResult<TransferResult> pushed, pulled;
  std::thread pusher([&] { pushed = h.push((local / "up.bin").string(), remote + "/up.bin", {.safe = true}); });
  std::thread puller([&] { pulled = h.pull(remote + "/down.bin", (local / "down.bin").string(), {.safe = true}); });
  pusher.join();
  puller.join();
  // done is set only after both transfers have joined, so the lister runs for the whole length of
  // both.
  done = true;
  lister.join();

  ASSERT_TRUE(pushed) << pushed.error_message();
  ASSERT_TRUE(pulled) << pulled.error_message();
  EXPECT_EQ(read_file(remote + "/up.bin"), up);
  EXPECT_EQ(read_file(local / "down.bin"), down);
  EXPECT_GT(listings.load(), 0);
  EXPECT_EQ(bad_listings.load(), 0);
}
