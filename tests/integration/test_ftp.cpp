// FTPHandler against the real vsftpd of scripts/servers/vsftpd.sh: every
// operation in plain and TLS mode, passive and active; anonymous login;
// failures; masking; 1 GiB transfers in flat memory; a server that breaks a
// transfer off (tests/ftp_dropper.py).

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "corvane/ftp.hpp"
#include "helpers.hpp"
#include "support/test_env.hpp"

using namespace corvane;
using namespace corvane_test;
namespace fs = std::filesystem;

namespace {

// Test parameter choosing TLS or plain control and passive or active data connections.
struct Mode {
  bool tls;
  bool passive;
};

// Lets gtest print a Mode in failure output, for example "TLS passive".
void PrintTo(const Mode& m, std::ostream* os) {
  *os << (m.tls ? "TLS" : "plain") << (m.passive ? " passive" : " active");
}

// Builds the instantiation suffix, for example {true, false} gives "TlsActive". It has no spaces
// because gtest accepts only alphanumerics and underscores there.
std::string mode_name(const testing::TestParamInfo<Mode>& info) {
  return std::string(info.param.tls ? "Tls" : "Plain") + (info.param.passive ? "Passive" : "Active");
}

// The default mode is plain and passive. Host, credentials and CA come from the test environment,
// with a 10 s timeout.
FTPConfig user_config(Mode m = {false, true}) {
  FTPConfig c;
  c.host = env().get("FTP_HOST");
  c.port = env().port("FTP_PORT");
  c.username = env().get("FTP_USER");
  c.password = Secret(env().get("FTP_PASS"));
  c.use_tls = m.tls;
  c.passive = m.passive;
  c.timeout = 10.0;
  c.ca_file = env().get("FTP_CA");
  return c;
}

// Reads the whole file as bytes. A missing file yields an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream writes, flushes and closes within this one statement, so the file is
// complete when the function returns.
void spit(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// A scratch folder on this side and a folder name on the server (in the FTP
// user's home), both removed afterwards.
class FtpTest : public testing::Test {
 protected:
  // Names of parameterised tests contain '/', for example "EveryOperation/PlainPassive". That is
  // replaced so the tag stays one path component, and the pid separates concurrent runs.
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string tag = std::string(info->name()) + "-" + std::to_string(::getpid());
    for (auto& ch : tag)
      if (ch == '/') ch = '_';
    local_ = fs::temp_directory_path() / ("cvt-ftp-" + tag);
    fs::create_directories(local_);
    remote_ = "t-" + tag;
  }
  // The remote folder is removed through the server's filesystem path rather than over FTP, so
  // cleanup works even if the test stopped midway. The error_code overloads keep cleanup from
  // throwing.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(local_, ec);
    fs::remove_all(fs::path(env().get("FTP_ROOT")) / remote_, ec);
  }
  fs::path local_;
  std::string remote_;
  std::vector<std::string> lines_;
  // The log callback appends to lines_, which is a fixture member and therefore outlives every
  // handler in the test.
  FTPHandlerOptions collect() {
    return {.log_callback = [this](const std::string& l) { lines_.push_back(l); }};
  }
};

class FtpModes : public FtpTest, public testing::WithParamInterface<Mode> {};

TEST_P(FtpModes, EveryOperation) {
  FTPHandler h(user_config(GetParam()), collect());
  auto scope = h.scoped();
  ASSERT_TRUE(h.is_connected());
  EXPECT_EQ(lines_.at(0), "[INFO] Connected to ftp://cvt-ftp@127.0.0.1.");

  const std::string home = *h.pwd();
  EXPECT_EQ(home, env().get("FTP_ROOT"));
  // mkdir answers with the absolute path of the new folder.
  EXPECT_EQ(*h.mkdir(remote_), home + "/" + remote_);
  EXPECT_EQ(*h.mkdir(remote_ + "/sub"), home + "/" + remote_ + "/sub");
  EXPECT_EQ(*h.cwd(remote_), "250 Directory successfully changed.");
  EXPECT_EQ(*h.pwd(), home + "/" + remote_);

  // Push: the callback sees the very bytes that went out.
  std::string payload;
  // 300000 non-text bytes (i*7 % 251), so any text-mode translation or lost block changes the
  // content.
  for (int i = 0; i < 300000; ++i) payload += static_cast<char>(i * 7 % 251);
  spit(local_ / "a.bin", payload);
  std::string seen;
  auto up = h.push((local_ / "a.bin").string(), "a.bin",
                   {.callback = [&](std::string_view block) { seen.append(block); }});
  EXPECT_EQ(seen, payload);
  EXPECT_EQ(up->direction, "push");
  EXPECT_EQ(up->protocol, "ftp");
  EXPECT_EQ(up->size_bytes, static_cast<std::int64_t>(payload.size()));
  EXPECT_EQ(up->dest, "a.bin");
  // Reads the upload straight from the server's disk to compare it byte for byte.
  EXPECT_EQ(slurp(fs::path(home) / remote_ / "a.bin"), payload);

  auto names = *h.listdir();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.bin", "sub"}));
  EXPECT_EQ(*h.size("a.bin"), static_cast<std::int64_t>(payload.size()));
  EXPECT_TRUE(*h.exists("a.bin"));
  // A directory has no size (550): the answer comes from the parent's listing.
  EXPECT_TRUE(*h.exists("sub"));
  // A path that goes up through the parent and back down still finds the folder.
  EXPECT_TRUE(*h.exists("../" + remote_ + "/sub"));
  EXPECT_FALSE(*h.exists("nothing-here"));
  // A missing parent folder yields false rather than an error.
  EXPECT_FALSE(*h.exists("no-dir/nothing-here"));

  EXPECT_EQ(*h.rename("a.bin", "sub/b.bin"), "250 Rename successful.");
  EXPECT_FALSE(*h.exists("a.bin"));

  // Pull into folders that do not exist yet; the callback gets lengths.
  std::int64_t counted = 0;
  // Neither "new" nor "deeper" exists yet. The pull must create both.
  fs::path dest = local_ / "new" / "deeper" / "b.bin";
  auto down = h.pull("sub/b.bin", dest.string(),
                     {.callback = [&](std::int64_t n) { counted += n; }});
  EXPECT_EQ(slurp(dest), payload);
  EXPECT_EQ(counted, static_cast<std::int64_t>(payload.size()));
  EXPECT_EQ(down->size_bytes, counted);
  EXPECT_EQ(down->source, "sub/b.bin");
  EXPECT_EQ(down->dest, dest.string());
  // 300000 / 1024 = 292.97, shown as "293.0KB". Only the prefix is compared because the elapsed
  // time follows it.
  EXPECT_EQ(down->str().rfind("Downloaded sub/b.bin -> " + dest.string() + "  (293.0KB in ", 0), 0u)
      << down->str();

  EXPECT_EQ(*h.remove("sub/b.bin"), "250 Delete operation successful.");
  EXPECT_EQ(*h.rmdir("sub"), "250 Remove directory operation successful.");
  EXPECT_TRUE(h.listdir()->empty());
  // Results here are not checked. The filesystem check below confirms that the folder is gone.
  h.cwd("..");
  h.rmdir(remote_);
  EXPECT_FALSE(fs::exists(fs::path(home) / remote_));

  h.disconnect();
  EXPECT_FALSE(h.is_connected());
  EXPECT_EQ(lines_.back(), "[INFO] Disconnected from 127.0.0.1.");
  // A second disconnect must not log, throw or change state.
  h.disconnect();  // again: nothing happens
}

// Four parameter sets, so EveryOperation runs once per combination of TLS and passive mode.
INSTANTIATE_TEST_SUITE_P(Ftp, FtpModes,
                         testing::Values(Mode{false, true}, Mode{false, false}, Mode{true, true},
                                         Mode{true, false}),
                         mode_name);

TEST_F(FtpTest, AnonymousLoginWithoutPassword) {
  const fs::path anon = env().get("FTP_ANON_ROOT");
  for (bool tls : {false, true}) {
    // The designated initialiser leaves the username at its default, asserted below to be
    // "anonymous", and gives no password.
    FTPConfig c{.host = env().get("FTP_HOST"), .port = env().port("FTP_PORT"), .use_tls = tls};
    c.ca_file = env().get("FTP_CA");
    ASSERT_EQ(c.username, "anonymous");
    FTPHandler h(c);
    auto scope = h.scoped();
    auto names = *h.listdir();
    EXPECT_NE(std::find(names.begin(), names.end(), "welcome.txt"), names.end());
    spit(local_ / "up.txt", "anonymous upload\n");
    // The "-tls" suffix gives each loop pass its own upload name.
    const std::string remote = "upload/" + remote_ + (tls ? "-tls" : "") + ".txt";
    h.push((local_ / "up.txt").string(), remote);
    h.pull("welcome.txt", (local_ / "welcome.txt").string());
    EXPECT_EQ(slurp(local_ / "welcome.txt"), "welcome\n");
    EXPECT_EQ(slurp(anon / remote), "anonymous upload\n");
    h.remove(remote);
  }
}

TEST_F(FtpTest, ConnectFailures) {
  struct Case {
    const char* name;
    std::function<void(FTPConfig&)> change;
    std::string message_start;
  };
  const std::string prefix = "FTP connect/login failed for 127.0.0.1: ";
  std::vector<Case> cases = {
      {"wrong password", [](FTPConfig& c) { c.password = Secret("not-it"); }, prefix + "530 Login incorrect."},
      {"closed port", [](FTPConfig& c) { c.port = env().port("CLOSED_PORT"); }, prefix + "Connection refused"},
      {"self-signed certificate, no trust given",
       [](FTPConfig& c) {
         c.use_tls = true;
         c.ca_file.reset();
       },
       prefix + "TLS handshake failed: certificate verify failed"},
      {"unknown encoding", [](FTPConfig& c) { c.encoding = "no-such-encoding"; }, prefix},
  };
  // For each case: the raising connect must throw an FTPError with the expected prefix and a
  // cause. Then safe mode logs one ERROR line. Then scoped() throws even on a handler built with
  // safe set.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FTPConfig c = user_config();
    k.change(c);
    FTPHandler h(c, collect());
    try {
      h.connect();
      ADD_FAILURE() << "connected";
    } catch (const FTPError& e) {
      // rfind(x, 0) == 0 is a prefix test. The unknown-encoding case checks only the common
      // prefix.
      EXPECT_EQ(std::string(e.what()).rfind(k.message_start, 0), 0u) << e.what();
      EXPECT_TRUE(e.cause());
    }
    EXPECT_FALSE(h.is_connected());
    // Safe mode: a failed result and one ERROR line instead.
    lines_.clear();
    // The true argument selects safe mode.
    auto r = h.connect(true);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.action, "connect");
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].rfind("[ERROR] connect failed: " + k.message_start, 0), 0u) << lines_[0];
    // Scoped use raises even in safe mode.
    FTPHandler safe_handler(c, {.safe = true});
    EXPECT_THROW((void)safe_handler.scoped(), FTPError);
  }
}

TEST_F(FtpTest, SelfSignedServerAllowedExplicitly) {
  FTPConfig c = user_config({true, true});
  c.ca_file.reset();
  // With no CA and verification switched off, the self-signed certificate is accepted.
  c.verify_tls = false;
  FTPHandler h(c);
  auto scope = h.scoped();
  EXPECT_FALSE(h.pwd()->empty());
}

TEST_F(FtpTest, OperationFailures) {
  FTPHandler h(user_config(), collect());
  // Not connected, raise and safe mode alike.
  try {
    h.pwd();
    ADD_FAILURE();
  } catch (const FTPError& e) {
    EXPECT_STREQ(e.what(), "Not connected. Call connect() first.");
  }
  // The second argument selects safe mode, so the failure comes back as a result and is logged.
  auto r = h.listdir(".", true);
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error_message(), "Not connected. Call connect() first.");
  EXPECT_EQ(lines_.back(), "[ERROR] listdir failed: Not connected. Call connect() first.");

  auto scope = h.scoped();
  // Error replies travel as the server's reply, not wrapped.
  try {
    h.cwd("missing-dir");
    ADD_FAILURE();
  } catch (const FTPReplyError& e) {
    EXPECT_EQ(e.code(), 550);
    EXPECT_STREQ(e.what(), "550 Failed to change directory.");
  }
  EXPECT_THROW(h.remove("missing-file"), FTPReplyError);
  EXPECT_THROW(h.rmdir("missing-dir"), FTPReplyError);
  EXPECT_THROW(h.rename("missing-a", "missing-b"), FTPReplyError);
  // In safe mode a missing file gives a failed result instead of a throw.
  EXPECT_FALSE(h.size("missing-file", true));

  // Only regular files are pushed.
  try {
    // local_ is a directory, so it is refused with the same "not found" message a missing file
    // gets.
    h.push(local_.string(), "x");
    ADD_FAILURE();
  } catch (const FTPError& e) {
    EXPECT_EQ(std::string(e.what()), "Local file not found: " + local_.string());
  }
  try {
    h.pull("missing-file", (local_ / "m.bin").string());
    ADD_FAILURE();
  } catch (const FTPError& e) {
    EXPECT_STREQ(e.what(), "FTP download failed: 550 Failed to open file.");
  }
  // A line break would smuggle a second command onto the control connection.
  EXPECT_THROW(h.mkdir("x\r\nDELE important"), FTPError);
  // exists() rejects a bare \n as well as \r\n.
  EXPECT_THROW(h.exists("x\nDELE important"), FTPError);

  // A parent that cannot be listed answers false.
  EXPECT_FALSE(*h.exists("missing-dir/inner"));
  // The connection is still in step after all that.
  EXPECT_EQ(*h.pwd(), env().get("FTP_ROOT"));
}

TEST_F(FtpTest, PasswordNeverLogged) {
  const std::string pass = env().get("FTP_PASS");
  // The console output of the "ftp_handler.127.0.0.1" logger, and the callback.
  testing::internal::CaptureStderr();
  FTPHandler h(user_config({true, true}), collect());
  auto scope = h.scoped();
  // A local path that holds the password ends up in the PUSH and PULL lines.
  fs::path file = local_ / (pass + ".txt");
  // The file name contains the password, so it appears in the PUSH and PULL log lines.
  spit(file, "x");
  h.push(file.string(), remote_ + ".txt");
  h.pull(remote_ + ".txt", file.string());
  h.remove(remote_ + ".txt");
  // The true argument makes the failure an ERROR log line that names the folder, which contains
  // the password.
  h.cwd(pass, true);  // fails; the ERROR line names the folder
  // And a wrong password that shows up in a failure message.
  FTPConfig bad = user_config();
  bad.password = Secret("Ftp-cvt.pass9-wrong");
  FTPHandler other(bad, collect());
  other.connect(true);

  // Expects at least four callback lines from the handlers.
  ASSERT_GE(lines_.size(), 4u);
  std::string all = testing::internal::GetCapturedStderr();
  EXPECT_NE(all.find("[INFO] Connected to ftp://cvt-ftp@127.0.0.1."), std::string::npos) << all;
  for (const auto& l : lines_) all += l + "\n";
  // The password must appear neither on stderr nor in any callback line.
  EXPECT_EQ(all.find(pass), std::string::npos) << all;
  // The password part of the local path is printed as eight asterisks.
  EXPECT_NE(all.find("PUSH " + (local_ / "********.txt").string()), std::string::npos) << all;
}

TEST_F(FtpTest, ServerDropsTheDataConnection) {
  // Port of the dropper server, which breaks data transfers off partway.
  FTPConfig c{.host = "127.0.0.1", .port = env().port("FTP_DROPPER_PORT"), .username = "x"};
  FTPHandler h(c);
  auto scope = h.scoped();
  try {
    h.pull("big.bin", (local_ / "big.bin").string());
    ADD_FAILURE() << "the broken download passed";
  } catch (const FTPError& e) {
    // A broken download is an FTPError with this prefix, not a silent short file.
    EXPECT_EQ(std::string(e.what()).rfind("FTP download failed: ", 0), 0u) << e.what();
  }
  // What arrived stays, less than was announced.
  EXPECT_LT(fs::file_size(local_ / "big.bin"), 64u * 1024 * 1024);

  // 8 MiB, large enough that the dropper can break the upload off partway.
  std::string data(8 * 1024 * 1024, 'u');
  spit(local_ / "up.bin", data);
  auto r = h.push((local_ / "up.bin").string(), "up.bin", {.safe = true});
  EXPECT_FALSE(r);
  // In safe mode the failed upload comes back as a result carrying the error text.
  EXPECT_EQ(r.error_message().rfind("FTP upload failed: ", 0), 0u) << r.error_message();
  // The control connection is in step: the next command gets its own reply.
  EXPECT_EQ(*h.size("big.bin"), 64 * 1024 * 1024);
}

TEST_F(FtpTest, OneGibibyteInFlatMemory) {
  // 2^30 = 1073741824 bytes.
  constexpr std::int64_t kSize = 1LL << 30;
  {
    // Sparse on this side; the server writes it out in full.
    std::ofstream(local_ / "big.bin").close();
    // Extending the empty file to 1 GiB makes it sparse, so it takes little local disk.
    fs::resize_file(local_ / "big.bin", kSize);
  }
  FTPHandler h(user_config({true, true}));
  auto scope = h.scoped();
  // Baseline peak resident size in KiB, taken before either transfer.
  std::int64_t before = peak_rss_kib();
  std::int64_t pushed = 0, pulled = 0;
  auto up = h.push((local_ / "big.bin").string(), remote_ + ".bin",
                   {.callback = [&](std::string_view b) { pushed += static_cast<std::int64_t>(b.size()); }});
  EXPECT_EQ(up->size_bytes, kSize);
  EXPECT_EQ(pushed, kSize);
  EXPECT_EQ(fs::file_size(fs::path(env().get("FTP_ROOT")) / (remote_ + ".bin")), static_cast<std::uintmax_t>(kSize));
  // The local source is deleted before the pull so two 1 GiB files never coexist here.
  fs::remove(local_ / "big.bin");
  auto down = h.pull(remote_ + ".bin", (local_ / "back.bin").string(),
                     {.callback = [&](std::int64_t n) { pulled += n; }});
  EXPECT_EQ(down->size_bytes, kSize);
  EXPECT_EQ(pulled, kSize);
  std::int64_t growth_kib = peak_rss_kib() - before;
  // Growth must stay under 32 MiB (32 × 1024 KiB) across both 1 GiB transfers, which shows the
  // data is streamed, not buffered.
  EXPECT_LT(growth_kib, 32 * 1024) << "peak memory grew by " << growth_kib << " KiB";
  h.remove(remote_ + ".bin");
}

}  // namespace
