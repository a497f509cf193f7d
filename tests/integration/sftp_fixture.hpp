#pragma once
// A scratch directory on the test server (reached over SFTP as the password
// user) and one on this machine, both removed afterwards. The server runs on
// this machine, so tests may look at remote files directly as well.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "helpers.hpp"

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
