#pragma once
// A scratch directory on the test server (reached over SFTP as the password
// user) and one on this machine, both removed afterwards. The server runs on
// this machine, so tests may look at remote files directly as well.

#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "helpers.hpp"
#include "server_side.hpp"
#include "ssh/handler_access.hpp"

namespace corvane_test {

namespace fs = std::filesystem;

inline std::string random_tag() {
  static std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000000);
}

inline void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Deterministic, non-repeating-looking bytes.
inline std::string pattern(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// The SFTP server processes serving the handler's connection, oldest first.
inline std::vector<int> sftp_servers_of(corvane::SSHHandler& h) {
  auto parents = server_side_pids(h);
  std::vector<std::pair<unsigned long long, int>> found;  // (start time, pid)
  for (const auto& proc : fs::directory_iterator("/proc")) {
    std::string pid = proc.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(proc.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // An sftp-server program, or sshd's forked internal-sftp.
    std::ifstream cmd(proc.path() / "cmdline");
    std::string cmdline(std::istreambuf_iterator<char>(cmd), {});
    if (stat.substr(open + 1, close - open - 1) != "sftp-server" &&
        cmdline.find("internal-sftp") == std::string::npos)
      continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    if (fields.size() < 20) continue;
    int ppid = std::stoi(fields[1]);  // fields from the state on: state ppid ...
    if (std::find(parents.begin(), parents.end(), ppid) == parents.end()) continue;
    found.emplace_back(std::stoull(fields[19]), std::stoi(pid));
  }
  std::sort(found.begin(), found.end());
  std::vector<int> out;
  for (const auto& f : found) out.push_back(f.second);
  return out;
}

class SftpTest : public testing::Test {
 protected:
  void SetUp() override {
    remote = "/tmp/cvt-sftp-" + random_tag();
    ASSERT_TRUE(h.run("mkdir -p " + remote));
    local = fs::temp_directory_path() / ("cvt-sftp-local-" + random_tag());
    fs::create_directories(local);
  }
  void TearDown() override {
    if (h.is_connected()) h.run("rm -rf " + remote, {.safe = true});
    std::error_code ec;
    fs::remove_all(remote, ec);
    fs::remove_all(local, ec);
  }

  // Writes a file on the server side (creating its parents), owned by the
  // password user like everything it creates itself.
  void put(const std::string& path, const std::string& data) {
    write_file(path, data);
    give(path);
  }
  void give(const fs::path& p) {
    if (passwd* pw = ::getpwnam(env().get("SSH_PW_USER").c_str()))
      ::lchown(p.c_str(), pw->pw_uid, pw->pw_gid);
  }

  corvane::SSHHandler h{pw_config()};
  std::string remote;  // absolute path on the server, owned by the password user
  fs::path local;
};

}  // namespace corvane_test
