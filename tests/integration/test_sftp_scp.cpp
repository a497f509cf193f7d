// SCP push and pull against the real sshd (its scp program in -t / -f mode).

#include "sftp_fixture.hpp"

using namespace corvane;
using namespace corvane_test;

// Runs SCP push and pull against the server's scp program and checks the TransferResult each call
// returns. The first test sends one file from a tilde path to a target named with shell-special
// characters, then checks the progress reports and the placement on pull. The recursive test
// checks where a tree lands when the target is new and when it already exists, in both directions.
// The failure test runs each case with the safe option and checks its action name, a fragment of
// its message, and that unwrap rethrows an SSHTransferError.
TEST_F(SftpTest, ScpFilesWithProgressAndAwkwardNames) {
  EXPECT_TRUE(SSHHandler::scp_available());
  std::string data = pattern(3 * 1024 * 1024 + 5);
  // "~" stays as the caller wrote it in the result, and means the home here.
  fs::path home_file = fs::path(home_dir()) / ("cvt-scp-" + random_tag());
  // The source file is placed in the local home directory so the "~/" form below can name it.
  write_file(home_file, data);
  std::string tilde = "~/" + home_file.filename().string();
  // The quote, dollar sign, semicolon, blanks and parentheses must all arrive as literal
  // characters of one file name.
  std::string awkward = remote + "/it's a $file; (x).bin";

  std::vector<std::int64_t> seen;
  auto r = h.scp_push(tilde, awkward,
                      {.callback = [&](std::int64_t done, std::int64_t total) {
                        EXPECT_EQ(total, static_cast<std::int64_t>(data.size()));
                        // Each progress report must exceed the one before it, and every report
                        // carries the full size as its total.
                        if (!seen.empty()) EXPECT_GT(done, seen.back());
                        seen.push_back(done);
                      }})
               .unwrap();
  // Once the push has finished the home copy is removed, so only the remote target remains to be
  // checked.
  fs::remove(home_file);
  EXPECT_EQ(read_file(awkward), data);
  EXPECT_EQ(r.source, tilde);
  EXPECT_EQ(r.dest, awkward);
  EXPECT_EQ(r.direction, "push");
  EXPECT_EQ(r.protocol, "scp");
  EXPECT_EQ(r.size_bytes, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(r.files, 1);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), static_cast<std::int64_t>(data.size()));

  // Into an existing directory the file keeps its name; a pull does the same.
  auto p = h.scp_pull(awkward, local.string()).unwrap();
  EXPECT_EQ(read_file(local / "it's a $file; (x).bin"), data);
  EXPECT_EQ(p.size_bytes, 0);  // the local path is a directory
  // With a file path as the target, the pull reports the full byte count.
  auto q = h.scp_pull(awkward, (local / "copy.bin").string()).unwrap();
  EXPECT_EQ(q.size_bytes, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(q.source, awkward);
  EXPECT_EQ(q.direction, "pull");

  write_file(local / "empty", "");
  // A zero-byte push still creates a regular file on the remote side.
  h.scp_push((local / "empty").string(), remote + "/empty").unwrap();
  EXPECT_TRUE(fs::is_regular_file(remote + "/empty"));
}

TEST_F(SftpTest, ScpRecursiveFollowsTheScpPlacementRules) {
  fs::path src = local / "tree";
  write_file(src / "a.txt", "a");
  write_file(src / ".hidden", "h");
  write_file(src / "sub/deeper/b\xc3\xa4.txt", pattern(100000));
  fs::create_directories(src / "empty");

  // To a new path: the directory becomes that path.
  auto r = h.scp_push(src.string(), remote + "/new", {.recursive = true}).unwrap();
  EXPECT_EQ(r.size_bytes, 0);
  EXPECT_EQ(r.files, 1);
  EXPECT_EQ(read_file(remote + "/new/sub/deeper/b\xc3\xa4.txt"), pattern(100000));
  EXPECT_TRUE(fs::is_directory(remote + "/new/empty"));
  EXPECT_EQ(read_file(remote + "/new/.hidden"), "h");
  // To an existing directory: it goes inside, under its own name.
  h.scp_push(src.string(), remote + "/new", {.recursive = true}).unwrap();
  EXPECT_EQ(read_file(remote + "/new/tree/a.txt"), "a");

  // back does not exist yet, so /new's contents, including the nested tree, go straight into back.
  h.scp_pull(remote + "/new", (local / "back").string(), {.recursive = true}).unwrap();
  EXPECT_EQ(read_file(local / "back/sub/deeper/b\xc3\xa4.txt"), pattern(100000));
  EXPECT_EQ(read_file(local / "back/tree/a.txt"), "a");
  EXPECT_TRUE(fs::is_directory(local / "back/empty"));
  // back now exists, so the repeated pull nests the tree as back/new.
  h.scp_pull(remote + "/new", (local / "back").string(), {.recursive = true}).unwrap();
  EXPECT_EQ(read_file(local / "back/new/a.txt"), "a");
}

TEST_F(SftpTest, ScpFailuresAndNoShellInjection) {
  write_file(local / "f", "data");
  // Mode 0555 gives a directory that cannot be written to, which the permission case needs.
  ASSERT_TRUE(h.mkdir(remote + "/ro", {.mode = 0555}));
  std::string l = local.string();
  std::string marker = remote + "/injected";

  struct Case {
    std::string what, action, needle;
    std::function<OperationResult<TransferResult>()> op;
  } cases[] = {
      {"missing remote", "scp_pull", "No such file",
       [&] { return h.scp_pull(remote + "/missing", l + "/x", {.safe = true}); }},
      {"remote dir without -r", "scp_pull", "not a regular file",
       [&] { return h.scp_pull(remote, l + "/x", {.safe = true}); }},
      {"local dir without -r", "scp_push", "is a directory",
       [&] { return h.scp_push(l, remote + "/x", {.safe = true}); }},
      {"no write permission", "scp_push", "Permission denied",
       [&] { return h.scp_push(l + "/f", remote + "/ro/f", {.safe = true}); }},
      {"shell words in the path", "scp_pull", "No such file",
       [&] { return h.scp_pull(remote + "/x; touch " + marker + "; echo", l + "/x", {.safe = true}); }},
  };
  for (auto& c : cases) {
    // Each operation runs with the safe option and so must return a failed result rather than
    // throw.
    auto r = c.op();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.action, c.action) << c.what;
    EXPECT_NE(r.error_message().find(c.needle), std::string::npos) << c.what << ": " << r.error_message();
    EXPECT_THROW(r.unwrap(), SSHTransferError) << c.what;
  }
  // The marker's absence shows that the semicolon and touch reached the server as part of a file
  // name and were never run as a command.
  EXPECT_FALSE(fs::exists(marker));
  // No failed pull left a local file behind at the target path.
  EXPECT_FALSE(fs::exists(l + "/x"));
  // The connection stays usable.
  EXPECT_TRUE(h.scp_push(l + "/f", remote + "/ok"));
}
