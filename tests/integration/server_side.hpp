#pragma once
// Reaching the server's end of a handler's connection, to break it as a
// crashed or stopped server would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "ssh/handler_access.hpp"

namespace corvane_test {

// The server's processes for the handler's connection: those holding the
// other end of its TCP socket (sshd's monitor and the user's session process).
inline std::vector<int> server_side_pids(corvane::SSHHandler& h) {
  namespace fs = std::filesystem;
  auto t = corvane::detail::HandlerAccess::current_transport(h);
  if (!t) return {};
  int fd = t->locked([&] { return t->closed() ? -1 : ssh_get_fd(t->session()); });
  if (fd < 0) return {};
  sockaddr_in me{};
  socklen_t len = sizeof me;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) != 0) return {};
  int client_port = ntohs(me.sin_port);
  int server_port = env().port("SSH_PORT");
  std::ifstream tcp("/proc/net/tcp");
  std::string line, inode;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream f(line);
    std::string sl, here, there, st, q, tr, retr, uid, timeout, ino;
    f >> sl >> here >> there >> st >> q >> tr >> retr >> uid >> timeout >> ino;
    int lport = std::stoi(here.substr(here.find(':') + 1), nullptr, 16);
    int rport = std::stoi(there.substr(there.find(':') + 1), nullptr, 16);
    if (lport == server_port && rport == client_port) inode = ino;
  }
  if (inode.empty()) return {};
  std::string target = "socket:[" + inode + "]";
  std::vector<int> pids;
  for (const auto& proc : fs::directory_iterator("/proc")) {
    std::string pid = proc.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    for (const auto& link : fs::directory_iterator(proc.path() / "fd", ec)) {
      if (fs::read_symlink(link.path(), ec).string() == target) {
        pids.push_back(std::stoi(pid));
        break;
      }
    }
  }
  return pids;
}

// Kills, with SIGKILL, the server processes that hold the other end of the
// handler's TCP connection, as if the server died.
inline int kill_server_side(corvane::SSHHandler& h) {
  auto pids = server_side_pids(h);
  for (int pid : pids) ::kill(pid, SIGKILL);
  return static_cast<int>(pids.size());
}

}  // namespace corvane_test
