// `corvane multi` driven as a user would, over fleet addresses 33-82
// (scripts/servers/fleet.sh).

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "helpers.hpp"

using namespace corvane_test;
namespace fs = std::filesystem;

namespace {

// Status stays -1 when popen fails or the tool does not exit normally.
struct ToolRun {
  int status = -1;
  std::vector<std::string> lines;  // standard output
  std::string err;
};

std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  // Each single quote becomes '\'' (close, escaped quote, reopen), e.g. o'x becomes 'o'\''x', so
  // arguments such as "$SSH_CONNECTION" or "{host}" reach the tool unexpanded by the local shell.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs `corvane multi` with the fleet's connection options in front of args.
ToolRun multi(const std::vector<std::string>& args) {
  // Stderr goes to a per-process temp file because popen reads stdout only; the file is read and
  // removed after pclose.
  fs::path err_file = fs::temp_directory_path() / ("corvane-multi-err-" + std::to_string(::getpid()));
  std::string cmd = shell_quoted(CORVANE_CLI_PATH) + " multi --user " + shell_quoted(env().get("SSH_KEY_USER")) +
                    " --key " + shell_quoted(env().get("SSH_KEY_ED25519")) + " --port " +
                    env().get("FLEET_PORT") + " --host-key-policy reject --known-hosts " +
                    shell_quoted(env().get("FLEET_KNOWN_HOSTS"));
  for (const auto& a : args) cmd += " " + shell_quoted(a);
  // With stdin from /dev/null, anything the tool reads from its input gets end of file at once.
  cmd += " </dev/null 2>" + shell_quoted(err_file.string());
  ToolRun r;
  FILE* out = ::popen(cmd.c_str(), "r");
  if (!out) return r;
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  // pclose returns a wait status, decoded with the same macros as waitpid's.
  int status = ::pclose(out);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) r.lines.push_back(l);
  std::ifstream e(err_file);
  r.err.assign(std::istreambuf_iterator<char>(e), {});
  fs::remove(err_file);
  return r;
}

}  // namespace

TEST(CliMulti, FiftyHostsOneLineEachAndTheExitStatus) {
  // 45 hosts from a file (comments, blank lines, user@ and :port forms), 5 from --hosts.
  fs::path file = fs::temp_directory_path() / ("corvane-hosts-" + std::to_string(::getpid()));
  {
    std::ofstream f(file);
    f << "# lab fleet\n\n";
    // Offsets 33 to 77 give 45 file lines; multiples of 3 get the user@ prefix, even ones the
    // :port suffix, multiples of 5 a trailing comment, so 60 gets all three forms.
    for (int i = 33; i < 78; ++i) {
      if (i % 3 == 0) f << env().get("SSH_KEY_USER") << "@";
      f << fleet_host(i);
      if (i % 2 == 0) f << ":" << env().get("FLEET_PORT");
      f << (i % 5 == 0 ? "   # rack " + std::to_string(i) : "") << "\n";
    }
  }
  std::string listed;
  // Offsets 78 to 82 make the five comma-separated --hosts entries, 50 hosts in all.
  for (int i = 78; i < 83; ++i) listed += (listed.empty() ? "" : ",") + fleet_host(i);

  auto r = multi({"--hosts-file", file.string(), "--hosts", listed, "--workers", "10", "run",
                  "echo", "$SSH_CONNECTION"});
  EXPECT_EQ(r.status, 0) << r.err;
  // 51 lines: one per host plus the summary.
  ASSERT_EQ(r.lines.size(), 51u) << r.err;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < 50; ++i) {
    std::istringstream words(r.lines[i]);
    std::string host, status, duration, client, client_port, server;
    words >> host >> status >> duration >> client >> client_port >> server;
    EXPECT_EQ(status, "ok") << r.lines[i];
    // The fourth word, the server address, must equal the host named on the same line.
    EXPECT_EQ(server, host) << r.lines[i];  // the first output line is that host's own
    seen.insert(host);
  }
  // The set shows all 50 hosts are distinct, none repeated or lost.
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_TRUE(r.lines[50].rfind("50 hosts: 50 ok, 0 failed in ", 0) == 0) << r.lines[50];

  // One unreachable host and one failing command: status 1, JSON lines only on stdout.
  auto j = multi({"--hosts", fleet_host(33) + ",127.0.0.251," + fleet_host(34), "--json", "run", "false"});
  EXPECT_EQ(j.status, 1) << j.err;
  ASSERT_EQ(j.lines.size(), 3u) << j.err;
  for (const auto& line : j.lines) {
    auto o = corvane::Json::parse(line);
    if (o["host"] == "127.0.0.251") {
      EXPECT_EQ(o["ok"], false);
      EXPECT_EQ(o["action"], "connect");
      EXPECT_EQ(o["error_type"], "SSHConnectionError");
      EXPECT_TRUE(o["result"].is_null());
    } else {
      EXPECT_EQ(o["ok"], false);  // ran, exited 1
      EXPECT_EQ(o["action"], "run");
      EXPECT_EQ(o["result"]["exit_code"], 1);
      EXPECT_EQ(o["result"]["host"], o["host"]);
    }
  }
  // With --json the summary is on stderr, leaving only the three JSON lines on stdout; the command
  // failures count as failed too.
  EXPECT_NE(j.err.find("3 hosts: 0 ok, 3 failed"), std::string::npos) << j.err;
  fs::remove(file);
}

TEST(CliMulti, TransfersAndBadInput) {
  fs::path dir = fs::temp_directory_path() / ("corvane-multi-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string hosts = fleet_host(33) + "," + fleet_host(34);
  // The {host} placeholder gives each host its own destination file, named after its address.
  auto pulled = multi({"--hosts", hosts, "pull", "/etc/hostname", (dir / "{host}.txt").string()});
  EXPECT_EQ(pulled.status, 0) << pulled.err;
  // Two result lines plus the summary.
  ASSERT_EQ(pulled.lines.size(), 3u);
  EXPECT_NE(pulled.lines[0].find("Downloaded /etc/hostname -> " + dir.string()), std::string::npos)
      << pulled.lines[0];
  EXPECT_TRUE(fs::exists(dir / (fleet_host(33) + ".txt")));
  EXPECT_TRUE(fs::exists(dir / (fleet_host(34) + ".txt")));

  struct Bad {
    std::vector<std::string> args;
    std::string message;
  };
  // Each bad input must be refused as a usage error (2) before any host output, with the given
  // text in stderr: no hosts, no command, port 99999 beyond 65535, an unknown {name} placeholder,
  // a shared destination without {host}, and zero workers.
  for (const auto& b : std::vector<Bad>{
           {{"run", "true"}, "No hosts given"},
           {{"--hosts", hosts, "run"}, "No command given."},
           {{"--hosts", fleet_host(33) + ":99999", "run", "true"}, "Bad port"},
           {{"--hosts", hosts, "pull", "/etc/hostname", (dir / "{name}.txt").string()}, "{name}"},
           {{"--hosts", hosts, "pull", "/etc/hostname", (dir / "same.txt").string()}, "has no {host}"},
           {{"--hosts", hosts, "--workers", "0", "run", "true"}, "--workers"}}) {
    auto r = multi(b.args);
    EXPECT_EQ(r.status, 2) << b.message << "\n" << r.err;
    EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
    EXPECT_TRUE(r.lines.empty());
  }
  fs::remove_all(dir);
}
