// Side by side on the same loopback vsftpd, in one run, each figure including
// connect and login on both sides: push and pull of a 1 GiB file with
// FTPHandler against curl's FTP client, in plain FTP and in explicit FTPS
// (passive data connections).
// The two sides run alternately, round by round. Speed ratios are curl time /
// corvane time, so above 1.0 means corvane is faster; client CPU is shown for
// both (the server's work, the larger share with TLS, is the same for both).
// Usage: bench_ftp ENV_FILE [ROUNDS]   (ENV_FILE from scripts/test-servers.sh
// with the lines of scripts/servers/vsftpd.sh)

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "common.hpp"
#include "corvane/corvane.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bench;

void must(bool ok, const std::string& what) { must_or_exit("bench_ftp", ok, what); }

}  // namespace

int main(int argc, char** argv) {
  auto args = parse_args(argc, argv, "bench_ftp ENV_FILE [ROUNDS]", 3);
  auto& env = args.env;
  int rounds = static_cast<int>(args.count);
  const std::string host = env["FTP_HOST"], port = env["FTP_PORT"], user = env["FTP_USER"];
  const std::string pass = env["FTP_PASS"], ca = env["FTP_CA"], root = env["FTP_ROOT"];
  must(!host.empty() && !port.empty(), "reading FTP_HOST and FTP_PORT from " + std::string(argv[1]));

  const std::string tag = std::to_string(getpid());
  fs::path local = fs::temp_directory_path() / ("cvt-bench-ftp-" + tag);
  fs::create_directories(local);
  // curl reads the login from a netrc file, so the password is not on its command line.
  const std::string netrc = (local / "netrc").string();
  std::ofstream(netrc) << "machine " << host << " login " << user << " password " << pass << "\n";
  fs::permissions(netrc, fs::perms::owner_read | fs::perms::owner_write);

  constexpr std::uint64_t kBig = 1ULL << 30;
  const std::string big = (local / "big.bin").string(), back = (local / "big.back").string();
  {
    std::ofstream out(big, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::uint32_t x = 12345;
    for (auto& c : block) c = static_cast<char>(x = x * 1103515245 + 12345);
    for (std::uint64_t i = 0; i < kBig / block.size(); ++i) {
      block[i % block.size()] ^= 1;
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const std::string remote_name = "bench-" + tag + ".bin";
  const fs::path remote_file = fs::path(root) / remote_name;

  std::printf("1 GiB file, vsftpd on %s:%s, median of %d rounds\n", host.c_str(), port.c_str(), rounds);
  for (bool tls : {false, true}) {
    corvane::FTPConfig cfg{.host = host,
                           .port = std::stoi(port),
                           .username = user,
                           .password = corvane::Secret(pass),
                           .use_tls = tls};
    cfg.ca_file = ca;
    auto with_handler = [&](const std::function<bool(corvane::FTPHandler&)>& f) {
      // Its INFO lines go to standard error, apart from the figures.
      corvane::FTPHandler h(cfg, {.safe = true});
      must(static_cast<bool>(h.connect()), "connect");
      must(f(h), "transfer");
    };
    std::vector<std::string> curl{"curl", "-sS", "--fail", "--netrc-file", netrc};
    if (tls) curl.insert(curl.end(), {"--ssl-reqd", "--cacert", ca});
    const std::string url = "ftp://" + host + ":" + port + "/" + remote_name;
    auto curl_run = [&](std::vector<std::string> extra) {
      auto args = curl;
      args.insert(args.end(), extra.begin(), extra.end());
      must(run_process(args) == 0, "curl");
    };
    auto clear_remote = [&] { fs::remove(remote_file); };
    auto clear_local = [&] { fs::remove(back); };
    const std::string mode = tls ? "ftps" : "ftp";

    // Warm-up: page cache, vsftpd's first fork.
    with_handler([&](auto& h) { return static_cast<bool>(h.push(big, remote_name)); });

    auto r = alternate(
        rounds, clear_remote,
        [&] { with_handler([&](auto& h) { return static_cast<bool>(h.push(big, remote_name)); }); },
        [&] { curl_run({"-T", big, url}); });
    must(fs::file_size(remote_file) == kBig, "the pushed size");
    report_transfer(mode + " push", "curl", kBig, r);

    r = alternate(
        rounds, clear_local,
        [&] { with_handler([&](auto& h) { return static_cast<bool>(h.pull(remote_name, back)); }); },
        [&] { curl_run({"-o", back, url}); });
    must(fs::file_size(back) == kBig, "the pulled size");
    report_transfer(mode + " pull", "curl", kBig, r);
    clear_remote();
  }
  fs::remove_all(local);
  return 0;
}
