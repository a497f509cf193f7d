// Side by side on the same loopback sshd, in one run, each figure including
// connect and login on both sides:
//   push and pull of a 1 GiB file: SSHHandler::push/pull against `sftp -b`;
//   push and pull of a tree of 2000 small files: against `sftp -b` with put -r / get -r;
//   scp_push and scp_pull of the 1 GiB file: against `scp -O`.
// The two sides run alternately, round by round. Speed ratios are OpenSSH
// time / corvane time, so above 1.0 means corvane is faster; client CPU is
// shown for both.
// Usage: bench_sftp ENV_FILE [ROUNDS]   (ENV_FILE from scripts/test-servers.sh)

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "common.hpp"
#include "corvane/corvane.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bench;

void must(bool ok, const std::string& what) { must_or_exit("bench_sftp", ok, what); }

}  // namespace

int main(int argc, char** argv) {
  auto args = parse_args(argc, argv, "bench_sftp ENV_FILE [ROUNDS]", 3);
  auto& env = args.env;
  int rounds = static_cast<int>(args.count);
  std::string host = env["SSH_HOST"], port = env["SSH_PORT"], user = env["SSH_KEY_USER"];
  std::string key = env["SSH_KEY_ED25519"], known = env["SSH_KNOWN_HOSTS"];

  corvane::SSHConfig cfg = key_config(host, port, user, key, known);
  std::vector<std::string> common{"-F", "/dev/null", "-o", "BatchMode=yes", "-o",
                                  "UserKnownHostsFile=" + known, "-o", "StrictHostKeyChecking=yes",
                                  "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none", "-o",
                                  "LogLevel=ERROR", "-i", key};

  std::string tag = std::to_string(getpid());
  fs::path local = fs::temp_directory_path() / ("cvt-bench-sftp-" + tag);
  std::string remote = "/tmp/cvt-bench-sftp-remote-" + tag;  // the server is this machine
  fs::create_directories(local);
  fs::create_directories(remote);
  fs::permissions(remote, fs::perms::all);

  // Inputs: a 1 GiB file of varied bytes, a tree of 2000 files of 1-8 KiB.
  constexpr std::uint64_t kBig = 1ULL << 30;
  {
    std::ofstream out(local / "big.bin", std::ios::binary);
    std::vector<char> block(1 << 20);
    std::uint32_t x = 12345;
    for (auto& c : block) c = static_cast<char>(x = x * 1103515245 + 12345);
    for (std::uint64_t i = 0; i < kBig / block.size(); ++i) {
      block[i % block.size()] ^= 1;
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  std::uint64_t tree_bytes = 0;
  for (int i = 0; i < 2000; ++i) {
    fs::path p = local / "tree" / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i));
    fs::create_directories(p.parent_path());
    std::size_t n = 1024 + static_cast<std::size_t>(i * 37 % 7168);
    std::ofstream(p, std::ios::binary) << std::string(n, static_cast<char>('a' + i % 26));
    tree_bytes += n;
  }

  auto sftp_batch = [&](const std::string& commands) {
    std::string batch = (local / "batch").string();
    std::ofstream(batch) << commands << "\n";
    auto args = std::vector<std::string>{"sftp"};
    args.insert(args.end(), common.begin(), common.end());
    args.insert(args.end(), {"-P", port, "-b", batch, user + "@" + host});
    must(run_process(args) == 0, "sftp " + commands);
  };
  auto scp = [&](const std::string& from, const std::string& to) {
    auto args = std::vector<std::string>{"scp", "-O", "-q"};
    args.insert(args.end(), common.begin(), common.end());
    args.insert(args.end(), {"-P", port, from, to});
    must(run_process(args) == 0, "scp " + from + " " + to);
  };
  auto with_handler = [&](const std::function<bool(corvane::SSHHandler&)>& f) {
    corvane::SSHHandler h(cfg, {.safe = true, .quiet = true});
    must(static_cast<bool>(h.connect()), "connect");
    must(f(h), "transfer");
  };
  auto clear_remote = [&] {
    fs::remove_all(remote + "/tree");
    fs::remove(remote + "/big.bin");
  };
  auto clear_local = [&] {
    fs::remove_all(local / "back");
    fs::remove(local / "big.back");
  };
  std::string big = (local / "big.bin").string(), back = (local / "big.back").string();
  std::string tree = (local / "tree").string(), tree_back = (local / "back").string();
  std::string at = user + "@" + host + ":";

  // Warm-up: page cache, the server's first fork, the client binaries.
  with_handler([&](corvane::SSHHandler& h) { return static_cast<bool>(h.listdir("/tmp")); });
  sftp_batch("pwd");

  std::printf("bench_sftp: %d rounds, median of each; the server is OpenSSH on loopback\n", rounds);
  // Each case: its name, the bytes it moves, what to clear first, ours, OpenSSH's.
  auto both = [&](const std::string& name, double bytes, const std::function<void()>& prepare,
                  const std::function<bool(corvane::SSHHandler&)>& ours,
                  const std::function<void()>& peer) {
    report_transfer(name, "openssh", bytes, alternate(rounds, prepare, [&] { with_handler(ours); }, peer));
  };
  const std::string remote_big = remote + "/big.bin", remote_tree = remote + "/tree";
  both("push 1 GiB (sftp)", kBig, clear_remote,
       [&](auto& h) { return static_cast<bool>(h.push(big, remote_big)); },
       [&] { sftp_batch("put " + big + " " + remote_big); });
  both("pull 1 GiB (sftp)", kBig, clear_local,
       [&](auto& h) { return static_cast<bool>(h.pull(remote_big, back)); },
       [&] { sftp_batch("get " + remote_big + " " + back); });
  both("push 2000 files (sftp -r)", static_cast<double>(tree_bytes), clear_remote,
       [&](auto& h) { return static_cast<bool>(h.push(tree, remote_tree, {.recursive = true})); },
       [&] { sftp_batch("put -r " + tree + " " + remote_tree); });
  both("pull 2000 files (sftp -r)", static_cast<double>(tree_bytes), clear_local,
       [&](auto& h) { return static_cast<bool>(h.pull(remote_tree, tree_back, {.recursive = true})); },
       [&] { sftp_batch("get -r " + remote_tree + " " + tree_back); });
  both("scp_push 1 GiB (scp -O)", kBig, clear_remote,
       [&](auto& h) { return static_cast<bool>(h.scp_push(big, remote_big)); },
       [&] { scp(big, at + remote_big); });
  both("scp_pull 1 GiB (scp -O)", kBig, clear_local,
       [&](auto& h) { return static_cast<bool>(h.scp_pull(remote_big, back)); },
       [&] { scp(at + remote_big, back); });

  fs::remove_all(local);
  fs::remove_all(remote);
  return 0;
}
