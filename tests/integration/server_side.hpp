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

#include "helpers.hpp"
#include "ssh/handler_access.hpp"

namespace corvane_test {

// Kills, with SIGKILL, the server processes that hold the other end of the
// handler's TCP connection, as if the server died.
inline int kill_server_side(corvane::SSHHandler& h) {
  namespace fs = std::filesystem;
  using corvane::detail::HandlerAccess;
  auto t = HandlerAccess::current_transport(h);
  if (!t) return 0;
  int fd = t->locked([&] { return t->closed() ? -1 : ssh_get_fd(t->session()); });
  if (fd < 0) return 0;
  sockaddr_in me{};
  socklen_t len = sizeof me;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) != 0) return 0;
  int client_port = ntohs(me.sin_port);
  int server_port = env().port("SSH_PORT");
  // The server side's socket: local port = server_port, remote port = ours.
  std::ifstream tcp("/proc/net/tcp");
  std::string line, inode;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream f(line);
    std::string sl, local, rem, st, q, tr, retr, uid, timeout, ino;
    f >> sl >> local >> rem >> st >> q >> tr >> retr >> uid >> timeout >> ino;
    int lport = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
    int rport = std::stoi(rem.substr(rem.find(':') + 1), nullptr, 16);
    if (lport == server_port && rport == client_port) inode = ino;
  }
  if (inode.empty()) return 0;
  std::string target = "socket:[" + inode + "]";
  int killed = 0;
  for (const auto& proc : fs::directory_iterator("/proc")) {
    std::string pid = proc.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    for (const auto& fdlink : fs::directory_iterator(proc.path() / "fd", ec)) {
      if (fs::read_symlink(fdlink.path(), ec).string() == target) {
        ::kill(std::stoi(pid), SIGKILL);
        ++killed;
        break;
      }
    }
  }
  return killed;
}


}  // namespace corvane_test
