// Opening a URL off Windows: the desktop's own opener, xdg-open.
#ifndef _WIN32

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "desktop/internal.hpp"

extern char** environ;

namespace corvane::desktop_detail {

bool open_in_browser(const std::string& url) {
  std::string program = "xdg-open";
  std::string target = url;
  char* argv[] = {program.data(), target.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp searches PATH for xdg-open. A spawn failure gives false without waiting.
  if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  // The wait is retried when a signal interrupts it. The result is true only when xdg-open exited
  // normally with status 0.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace corvane::desktop_detail

#endif
