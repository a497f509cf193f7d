// Side by side on the same loopback sshd, in one run, each figure including
// connect and login on both sides:
//   push and pull of a 1 GiB file: SSHHandler::push/pull against `sftp -b`;
//   push and pull of a tree of 2000 small files: against `sftp -b` with put -r / get -r;
//   scp_push and scp_pull of the 1 GiB file: against `scp -O`.
// Ratios are OpenSSH time / corvane time, so above 1.0 means corvane is faster.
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

// Median seconds of `rounds` runs of f, each after `prepare` (not timed).
double median_seconds(int rounds, const std::function<void()>& prepare,
                      const std::function<void()>& f) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    prepare();
    auto t0 = Clock::now();
    f();
    times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void report(const std::string& name, double bytes, double ours, double peer) {
  std::string rate_ours, rate_peer;
  if (bytes > 0) {
    rate_ours = " (" + std::to_string(static_cast<int>(bytes / ours / 1e6)) + " MB/s)";
    rate_peer = " (" + std::to_string(static_cast<int>(bytes / peer / 1e6)) + " MB/s)";
  }
  std::printf("%-26s corvane %8.3f s%-13s openssh %8.3f s%-13s ratio %.2fx\n", name.c_str(), ours,
              rate_ours.c_str(), peer, rate_peer.c_str(), peer / ours);
  std::fflush(stdout);
}

void must(bool ok, const std::string& what) { must_or_exit("bench_sftp", ok, what); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_sftp ENV_FILE [ROUNDS]\n";
    return 2;
  }
  auto env = read_env(argv[1]);
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string host = env["SSH_HOST"], port = env["SSH_PORT"], user = env["SSH_KEY_USER"];
  std::string key = env["SSH_KEY_ED25519"], known = env["SSH_KNOWN_HOSTS"];

  corvane::SSHConfig cfg{.host = host,
                         .port = std::stoi(port),
                         .username = user,
                         .key_filename = key,
                         .allow_agent = false,
                         .look_for_keys = false,
                         .allow_empty_password = false,
                         .keepalive_interval = 0,
                         .host_key_policy = "reject",
                         .known_hosts = known};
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
  double ours, peer;

  ours = median_seconds(rounds, clear_remote, [&] {
    with_handler([&](auto& h) { return static_cast<bool>(h.push(big, remote + "/big.bin")); });
  });
  peer = median_seconds(rounds, clear_remote, [&] { sftp_batch("put " + big + " " + remote + "/big.bin"); });
  report("push 1 GiB (sftp)", kBig, ours, peer);

  ours = median_seconds(rounds, clear_local, [&] {
    with_handler([&](auto& h) { return static_cast<bool>(h.pull(remote + "/big.bin", back)); });
  });
  peer = median_seconds(rounds, clear_local, [&] { sftp_batch("get " + remote + "/big.bin " + back); });
  report("pull 1 GiB (sftp)", kBig, ours, peer);

  ours = median_seconds(rounds, clear_remote, [&] {
    with_handler([&](auto& h) {
      return static_cast<bool>(h.push(tree, remote + "/tree", {.recursive = true}));
    });
  });
  peer = median_seconds(rounds, clear_remote, [&] { sftp_batch("put -r " + tree + " " + remote + "/tree"); });
  report("push 2000 files (sftp -r)", static_cast<double>(tree_bytes), ours, peer);

  ours = median_seconds(rounds, clear_local, [&] {
    with_handler([&](auto& h) {
      return static_cast<bool>(h.pull(remote + "/tree", tree_back, {.recursive = true}));
    });
  });
  peer = median_seconds(rounds, clear_local, [&] { sftp_batch("get -r " + remote + "/tree " + tree_back); });
  report("pull 2000 files (sftp -r)", static_cast<double>(tree_bytes), ours, peer);

  ours = median_seconds(rounds, clear_remote, [&] {
    with_handler([&](auto& h) { return static_cast<bool>(h.scp_push(big, remote + "/big.bin")); });
  });
  peer = median_seconds(rounds, clear_remote, [&] { scp(big, at + remote + "/big.bin"); });
  report("scp_push 1 GiB (scp -O)", kBig, ours, peer);

  ours = median_seconds(rounds, clear_local, [&] {
    with_handler([&](auto& h) { return static_cast<bool>(h.scp_pull(remote + "/big.bin", back)); });
  });
  peer = median_seconds(rounds, clear_local, [&] { scp(at + remote + "/big.bin", back); });
  report("scp_pull 1 GiB (scp -O)", kBig, ours, peer);

  fs::remove_all(local);
  fs::remove_all(remote);
  return 0;
}
