// Single SFTP operations, remote files and the remote walk against the real sshd.

#include <thread>

#include "ssh/handler_access.hpp"
#include "sftp_fixture.hpp"
#include "ssh/sftp_client.hpp"

using namespace corvane;
using namespace corvane_test;

// Runs the handler's single SFTP calls against a live server whose remote directory can also be
// reached through the local filesystem. Each test arranges files with fs:: or put, then checks the
// result both through the handler and directly on disk. The tests cover stat queries, status
// errors and results under the safe option, directory creation, listings and metadata changes,
// RemoteFile streaming, text encodings, the walk, and the reuse of one shared SFTP client across
// reconnects and threads. Many paths are given with backslashes to show that these act as
// separators on the remote side too.
TEST_F(SftpTest, StatFamilyOnFilesLinksAndMissingPaths) {
  put(remote + "/file.txt", "hello");
  fs::create_directory(remote + "/dir");
  // The link's target is the relative name file.txt, so stat follows it to the 5-byte file while
  // lstat sees the link itself; dangling names a target that does not exist.
  fs::create_symlink("file.txt", remote + "/link");
  fs::create_symlink("nowhere", remote + "/dangling");

  struct Case {
    std::string name;
    bool exists, isdir;
  } cases[] = {{"file.txt", true, false}, {"dir", true, true},     {"link", true, false},
               {"dangling", false, false}, {"missing", false, false}};
  // The dangling link counts as not existing, which shows that exists follows links rather than
  // testing the entry itself.
  for (const auto& c : cases) {
    // Backslashes are separators on the remote side too.
    std::string windowsish = remote + "\\" + c.name;
    EXPECT_EQ(*h.exists(windowsish), c.exists) << c.name;
    EXPECT_EQ(*h.isdir(remote + "/" + c.name), c.isdir) << c.name;
  }

  // stat follows the link, so the size 5 is the length of "hello" and not of the link text.
  auto st = *h.stat(remote + "/link");
  EXPECT_TRUE(st.is_file());
  EXPECT_EQ(st.size, 5u);
  EXPECT_TRUE(h.lstat(remote + "/link")->is_link());
  // readlink returns the stored target text unchanged, even when the link is named through a
  // backslash path.
  EXPECT_EQ(*h.readlink(remote + "\\link"), "file.txt");
  EXPECT_TRUE(h.stat(remote + "/dir")->is_dir());
}

TEST_F(SftpTest, MissingPathRaisesStatusErrorAndSafeModeLogsIt) {
  // expect_throw hands back the caught exception, so its status code can be checked and its
  // message shown to contain the full path.
  auto e = expect_throw<SFTPStatusError>([&] { h.stat(remote + "/missing"); });
  EXPECT_EQ(e.status(), SFTPStatusError::kNoSuchFile);
  EXPECT_NE(std::string(e.what()).find(remote + "/missing"), std::string::npos);

  LogCapture logs;
  // A second handler with the safe option returns failed results instead of throwing, and sends
  // its error lines to the captured log.
  SSHHandler safe(pw_config(), {.log_callback = logs.callback(), .safe = true});
  auto r = safe.remove(remote + "/missing");
  EXPECT_FALSE(r);
  EXPECT_EQ(r.action, "remove");
  EXPECT_TRUE(logs.has("[ERROR] remove failed: No such file: " + remote + "/missing"));
  // One kind of failure per operation: an existing file is no directory to remove.
  put(remote + "/f", "x");
  // rmdir on a regular file fails; the failed result names the operation in action, and unwrap
  // rethrows the stored status error.
  auto rm = safe.rmdir(remote + "/f");
  EXPECT_FALSE(rm);
  EXPECT_EQ(rm.action, "rmdir");
  EXPECT_THROW(rm.unwrap(), SFTPStatusError);
}

TEST_F(SftpTest, MakedirsCreatesEveryMissingLevel) {
  // Relative to the SFTP start directory (the user's home).
  std::string rel = "cvt-mk-" + random_tag();
  // The backslash form creates rel/a/b, so the second call only has to add c.
  ASSERT_TRUE(h.makedirs(rel + "\\a\\b"));
  ASSERT_TRUE(h.makedirs(rel + "/a/b/c"));  // existing levels are left alone
  EXPECT_TRUE(*h.isdir(rel + "/a/b/c"));
  // Root and "." already exist, so makedirs succeeds without creating anything.
  EXPECT_TRUE(h.makedirs("/"));
  EXPECT_TRUE(h.makedirs("."));
  ASSERT_TRUE(h.makedirs(remote + "/x/y"));
  EXPECT_TRUE(fs::is_directory(remote + "/x/y"));
  // run executes a shell command on the server; ~/ reaches rel because rel was resolved from the
  // home directory.
  h.run("rm -rf ~/" + rel);

  // mkdir needs the parent and applies the mode (under the server's umask).
  EXPECT_THROW(h.mkdir(remote + "/no/parent"), SFTPStatusError);
  ASSERT_TRUE(h.mkdir(remote + "/m", {.mode = 0700}));
  // Masking with 0777 drops the file type bits; 0700 has no group or other bits, so a umask that
  // clears only those leaves it intact.
  EXPECT_EQ(*h.stat(remote + "/m")->mode & 0777, 0700u);
  ASSERT_TRUE(h.rmdir(remote + "/m"));
  EXPECT_FALSE(fs::exists(remote + "/m"));
}

TEST_F(SftpTest, ListingsRenameChmodChownSymlink) {
  put(remote + "/.hidden", "h");
  // The escaped bytes form a non-ASCII UTF-8 name, which must come back byte for byte in both
  // listings.
  put(remote + "/b\xc3\xa4r \xe2\x82\xac.txt", "1234");  // non-ASCII and a blank
  fs::create_directory(remote + "/sub");

  // listdir includes the hidden entry and leaves out "." and "..". The server's order is not
  // fixed, so the names are sorted before comparing.
  auto names = *h.listdir(remote);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "b\xc3\xa4r \xe2\x82\xac.txt", "sub"}));
  auto listing = h.listdir_attr(remote).unwrap();
  // On a failure, repr prints the whole attribute record; the 4-byte size belongs to the "1234"
  // file.
  for (const auto& a : listing) {
    if (a.filename == "sub") EXPECT_TRUE(a.is_dir());
    else EXPECT_TRUE(a.is_file()) << a.repr();
    if (a.filename == "b\xc3\xa4r \xe2\x82\xac.txt") EXPECT_EQ(a.size, 4u);
  }

  // rename replaces an existing target (POSIX semantics).
  put(remote + "/old", "new content");
  put(remote + "/target", "to be replaced");
  // The target is named with a backslash and already exists, so this also checks replacement
  // through a converted path.
  ASSERT_TRUE(h.rename(remote + "/old", remote + "\\target"));
  EXPECT_EQ(read_file(remote + "/target"), "new content");
  EXPECT_FALSE(fs::exists(remote + "/old"));

  ASSERT_TRUE(h.chmod(remote + "/target", 0640));
  EXPECT_EQ(*h.stat(remote + "/target")->mode & 0777, 0640u);
  auto st = *h.stat(remote + "/target");
  // Handing the file to its current owner and group changes nothing and succeeds; handing it to
  // uid 0 and gid 0 is refused here with a permission-denied status.
  ASSERT_TRUE(h.chown(remote + "/target", static_cast<int>(*st.uid), static_cast<int>(*st.gid)));
  auto denied = expect_throw<SFTPStatusError>([&] { h.chown(remote + "/target", 0, 0); });
  EXPECT_EQ(denied.status(), SFTPStatusError::kPermissionDenied);

  // symlink takes the target text unchanged.
  ASSERT_TRUE(h.symlink("../elsewhere\\x", remote + "/ln"));
  EXPECT_EQ(fs::read_symlink(remote + "/ln").string(), "../elsewhere\\x");

  ASSERT_TRUE(h.remove(remote + "/target"));
  EXPECT_FALSE(fs::exists(remote + "/target"));
}

TEST_F(SftpTest, RemoteFileReadsWritesSeeksAndClosesOnScopeExit) {
  // 300000 bytes go out in 7000-byte slices: 42 full slices cover 294000 bytes, and substr clamps
  // the 43rd slice to the remaining 6000.
  std::string big = pattern(300 * 1000);
  {
    RemoteFile f = h.open(remote + "/f.bin", {.mode = "w"}).unwrap();
    for (std::size_t i = 0; i < big.size(); i += 7000) f.write(std::string_view(big).substr(i, 7000));
    // tell counts the bytes written so far, including any still buffered, so it reads 300000
    // before the close.
    EXPECT_EQ(f.tell(), static_cast<std::int64_t>(big.size()));
    // A file opened with mode "w" refuses reads with a transfer error.
    EXPECT_THROW(f.read(1), SSHTransferError);
  }  // closing flushes
  // The content on disk matches only because leaving the scope closed and flushed the file.
  EXPECT_EQ(read_file(remote + "/f.bin"), big);

  RemoteFile f = h.open(remote + "/f.bin").unwrap();
  EXPECT_EQ(f.read(10), big.substr(0, 10));
  // Reads continue from the current position, so the second read returns bytes 10 to 100009.
  EXPECT_EQ(f.read(100000), big.substr(10, 100000));
  // With 300000 bytes, seeking -5 from the end lands at 299995. A read without a count goes to the
  // end, and the next one returns an empty string at end of file.
  f.seek(-5, SEEK_END);
  EXPECT_EQ(f.read(), big.substr(big.size() - 5));
  EXPECT_EQ(f.read(), "");
  // A single argument seeks to an absolute offset, here 1000.
  f.seek(1000);
  EXPECT_EQ(f.read(), big.substr(1000));
  EXPECT_EQ(f.stat().size, big.size());
  f.close();
  // The second close does nothing, but any read after a close throws.
  f.close();  // idempotent
  EXPECT_THROW(f.read(1), SSHTransferError);

  {
    // Mode "a" writes at the end, so with bufsize 0 the four bytes follow the 300000 already
    // there.
    auto a = h.open(remote + "/f.bin", {.mode = "a", .bufsize = 0}).unwrap();
    a.write("tail");
  }
  EXPECT_EQ(read_file(remote + "/f.bin"), big + "tail");

  // Mode "x" is refused by the server for an existing file, "rw" is rejected locally as an invalid
  // argument, and a missing file fails in the default read mode.
  EXPECT_THROW(h.open(remote + "/f.bin", {.mode = "x"}), SFTPStatusError);
  EXPECT_THROW(h.open(remote + "/f.bin", {.mode = "rw"}), std::invalid_argument);
  EXPECT_THROW(h.open(remote + "/missing"), SFTPStatusError);
}

TEST_F(SftpTest, TextRoundTrips) {
  // Five characters, one of them two bytes in UTF-8.
  EXPECT_EQ(*h.write_text(remote + "/t.txt", "h\xc3\xa9llo"), 5u);
  EXPECT_EQ(read_file(remote + "/t.txt"), "h\xc3\xa9llo");
  EXPECT_EQ(*h.read_text(remote + "\\t.txt"), "h\xc3\xa9llo");

  // In latin-1 the two characters become two bytes, and the earlier 6-byte file is cut down to
  // them.
  EXPECT_EQ(*h.write_text(remote + "/t.txt", "h\xc3\xa9", {.encoding = "latin-1"}), 2u);
  EXPECT_EQ(read_file(remote + "/t.txt"), "h\xe9");  // truncated, then written
  // Reading back as latin-1 converts to UTF-8 again. The default UTF-8 decode turns the lone 0xE9
  // byte into U+FFFD, which is the bytes EF BF BD.
  EXPECT_EQ(*h.read_text(remote + "/t.txt", {.encoding = "latin-1"}), "h\xc3\xa9");
  EXPECT_EQ(*h.read_text(remote + "/t.txt"), "h\xef\xbf\xbd");  // invalid UTF-8 -> U+FFFD

  // Larger than many requests.
  std::string text(3 * 1024 * 1024 + 17, 'x');
  // Every 97th character becomes a newline, so the text is not one uniform run.
  for (std::size_t i = 0; i < text.size(); i += 97) text[i] = '\n';
  // The text is all ASCII, so the character count returned equals its byte size of 3145745.
  ASSERT_EQ(*h.write_text(remote + "/big.txt", text), text.size());
  EXPECT_EQ(*h.read_text(remote + "/big.txt"), text);
  // With the safe option, a missing file gives a failed result whose message has the form "No such
  // file: " followed by the path.
  EXPECT_EQ(h.read_text(remote + "/missing.txt", {.safe = true}).error_message(),
            "No such file: " + remote + "/missing.txt");
}

TEST_F(SftpTest, WalkIsDepthFirstTopDownAndPrunable) {
  // The tree has five directories (root, d1, d1a, d1b, d2), files at three depths, and a directory
  // link at the top.
  for (auto d : {"/d1/d1a", "/d1/d1b", "/d2"}) fs::create_directories(remote + d);
  put(remote + "/f0", "");
  put(remote + "/d1/f1", "");
  put(remote + "/d1/d1a/f2", "");
  fs::create_directory_symlink("d1", remote + "/link-to-d1");

  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  std::vector<std::string> order;
  for (WalkStep& step : h.walk(remote)) {
    order.push_back(step.path);
    if (step.path == remote) {
      EXPECT_EQ(sorted(step.dirs), (std::vector<std::string>{"d1", "d2"}));
      // link-to-d1 is listed among the files and never entered, so the walk makes exactly five
      // steps.
      EXPECT_EQ(sorted(step.files), (std::vector<std::string>{"f0", "link-to-d1"}));
    }
  }
  // Each directory's whole subtree comes before its next sibling.
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[0], remote);
  auto pos = [&](const std::string& p) {
    return std::find(order.begin(), order.end(), remote + p) - order.begin();
  };
  EXPECT_LT(pos("/d1"), pos("/d1/d1a"));
  EXPECT_LT(pos("/d1"), pos("/d1/d1b"));
  // The order of siblings comes from the server, so both orders pass; whichever comes first must
  // finish its subtree before the other starts.
  if (pos("/d1") < pos("/d2")) EXPECT_LT(pos("/d1/d1b"), pos("/d2"));
  else EXPECT_LT(pos("/d2"), pos("/d1"));

  // Removing a name keeps the walk out of that directory.
  auto w = h.walk(remote + "\\");
  std::vector<std::string> seen;
  while (WalkStep* step = w.next()) {
    seen.push_back(step->path);
    // Removing d1 from the step's dirs before the next call to next() keeps the walk from
    // descending into it, leaving only the top and d2.
    std::erase(step->dirs, "d1");
  }
  EXPECT_EQ(sorted(seen), (std::vector<std::string>{remote + "/", remote + "/d2"}));
  // The walk is lazy: creating it for a missing path raises nothing until next() is called.
  EXPECT_THROW(h.walk(remote + "/missing").next(), SFTPStatusError);
}

TEST_F(SftpTest, SharedClientIsReusedAndReopenedAfterReconnect) {
  // HandlerAccess exposes the handler's shared client, and repeated calls hand back the same
  // pointer.
  auto first = detail::HandlerAccess::sftp(h);
  EXPECT_EQ(detail::HandlerAccess::sftp(h), first);
  h.disconnect();
  // Disconnecting leaves the old client object unusable rather than reviving it later.
  EXPECT_FALSE(first->usable());
  ASSERT_TRUE(h.listdir(remote));  // reconnects and opens a fresh client
  // The listing reconnected through a new client object, not the old one.
  EXPECT_NE(detail::HandlerAccess::sftp(h), first);
  EXPECT_TRUE(detail::HandlerAccess::sftp(h)->usable());
}

TEST_F(SftpTest, SharedClientServesManyThreads) {
  constexpr int kThreads = 6, kRounds = 20;
  std::atomic<int> good{0};
  // The client is opened before any thread starts, so every thread finds it already open.
  detail::HandlerAccess::sftp(h);  // opened once before spreading work
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string p = remote + "/t" + std::to_string(t) + "-" + std::to_string(i);
        // Each thread and round gets its own length and letter: thread 2 in round 5 writes 42005
        // bytes of 'c'.
        std::string body(40000 + t * 1000 + i, static_cast<char>('a' + t));
        // The && chain stops at the first step that fails, so that round is not counted and its
        // remove is skipped.
        bool ok = *h.write_text(p, body) == body.size() && *h.read_text(p) == body &&
                  h.stat(p)->size == body.size() && h.listdir(remote) && h.remove(p);
        if (ok) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Only a full pass counts, so all 6 × 20 = 120 rounds must succeed.
  EXPECT_EQ(good.load(), kThreads * kRounds);
}
