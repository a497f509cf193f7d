/*
 * Writes a file so that a replaced file changes only on commit. Locally, the constructor picks one
 * of three ways: a fresh file created exclusively, a `mkostemp` temporary beside the link-resolved
 * target, or, failing both, the target opened and truncated in place. `commit()` then sets
 * permissions and renames the temporary over the target, while `discard()` or the destructor
 * removes what was written. Remotely, `plan_remote_staging` inspects the path over SFTP and names
 * a temporary with `temp_name_beside`, and `commit_remote_staging` gives that temporary its mode
 * and renames it.
 */
#include "ssh/staged_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

namespace corvane::detail {

namespace {

[[noreturn]] void throw_errno(const std::string& path) {
  throw std::system_error(errno, std::generic_category(), path);
}

// The process umask, read without changing it (umask() would race other threads).
mode_t current_umask() {
  // Read once per process and cached, parsed as octal, so "Umask:\t0027" gives 027. When the file
  // or the line is missing, 022 is assumed.
  static const mode_t mask = [] {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return static_cast<mode_t>(022);
  }();
  return mask;
}

std::string random_suffix() {
  static constexpr char kChars[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // One generator per thread, so concurrent callers share no generator state. Each of the 6
  // characters is drawn from the 62 letters and digits.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out(6, 'X');
  for (auto& c : out) c = kChars[rng() % (sizeof kChars - 1)];
  return out;
}

}  // namespace

// For example "/srv/app.conf" becomes "/srv/.app.conf.corvane-k3Zq9T", and a bare "app.conf" gets
// a name relative to the current directory.
std::string temp_name_beside(const std::string& path) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + name + ".corvane-" + random_suffix();
}

// ---- local ---------------------------------------------------------------------------

StagedLocalFile::StagedLocalFile(const std::string& path, mode_t new_mode)
    : path_(path), target_(path), new_mode_(new_mode) {
  namespace fs = std::filesystem;
  struct stat st {};
  // `lstat` describes a link itself, not its target, so links are detected here and resolved
  // below.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) throw_errno(path);
    // Owner-only while incomplete; commit() applies the usual mode.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      way_ = Way::New;
      return;
    }
    if (errno != EEXIST) throw_errno(path);
    existed_ = true;  // made by someone else meanwhile: written in place below
  } else {
    existed_ = true;
    bool stage = true;
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      auto real = fs::canonical(path, ec);
      // On failure `st` still holds the link's own `lstat` data, which is not a regular file, so
      // staging stays off either way.
      if (ec || ::stat(real.c_str(), &st) != 0) stage = false;  // dangling: open() creates its target
      else target_ = real.string();
    }
    if (stage && !S_ISREG(st.st_mode)) stage = false;
    // A file we may not write stays refused, as a plain open would refuse it.
    if (stage && ::access(target_.c_str(), W_OK) != 0) stage = false;
    // The target's mode and owner, restored on the temporary in `commit()`.
    old_ = st;
    if (stage) {
      std::string templ = temp_name_beside(target_);
      // `mkostemp` needs a template ending in six X's and fills them in itself, so the random
      // suffix only reserves their place.
      templ.replace(templ.size() - 6, 6, "XXXXXX");
      fd_ = ::mkostemp(templ.data(), O_CLOEXEC);  // created 0600
      if (fd_ >= 0) {
        temp_ = templ;
        way_ = Way::Temporary;
        return;
      }
    }
  }
  // `O_TRUNC` empties an existing file at once, before any data arrives. `new_mode` (less the
  // umask) matters only when this call creates the file.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, new_mode);
  if (fd_ < 0) throw_errno(path);
  way_ = Way::InPlace;
}

StagedLocalFile::~StagedLocalFile() {
  if (!finished_) discard();
}

// `finished_` is set first so the destructor never discards after a failed commit. The catch block
// does its own cleanup instead. A new file gets `new_mode` less the umask, so 0666 with umask 022
// gives 0644.
void StagedLocalFile::commit() {
  finished_ = true;
  int fd = fd_;
  fd_ = -1;
  try {
    if (way_ == Way::New && ::fchmod(fd, new_mode_ & ~current_umask() & 07777) != 0)
      throw_errno(path_);
    if (way_ == Way::Temporary) {
      if (::fchmod(fd, old_.st_mode & 07777) != 0) throw_errno(path_);
      // Root replacing someone else's file keeps it theirs; anyone else cannot.
      if (old_.st_uid != ::geteuid() || old_.st_gid != ::getegid()) {
        // The result is ignored: without the privilege to give the file away, the replacement
        // keeps the caller's ownership.
        [[maybe_unused]] int ignored = ::fchown(fd, old_.st_uid, old_.st_gid);
      }
    }
    int rc = ::close(fd);
    // Cleared before the check so the catch block does not close the descriptor a second time.
    fd = -1;
    if (rc != 0) throw_errno(path_);
    // The rename stays within one directory, so the target switches from old to new content in a
    // single step.
    if (way_ == Way::Temporary && ::rename(temp_.c_str(), target_.c_str()) != 0)
      throw_errno(path_);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    if (way_ == Way::Temporary) ::unlink(temp_.c_str());
    if (way_ == Way::New) ::unlink(path_.c_str());
    throw;
  }
}

// An existing file written in place is not restored; it keeps whatever was written.
void StagedLocalFile::discard() noexcept {
  finished_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (way_ == Way::Temporary) ::unlink(temp_.c_str());
  else if (way_ == Way::New || !existed_) ::unlink(path_.c_str());
}

// ---- remote --------------------------------------------------------------------------

RemoteStaging plan_remote_staging(SftpClient& c, const std::string& path, const CallLimit& limit,
                                  const TargetHint& hint) {
  // The defaults mean "write `path` in place": no temporary and not absent.
  RemoteStaging s;
  s.target = path;
  std::optional<SFTPAttributes> a;
  if (hint.known) {
    a = hint.lstat;
  } else {
    try {
      a = c.lstat(path, limit);
    } catch (const SFTPStatusError& e) {
      // Any other status, such as permission denied, leaves the kind unknown and falls back to
      // writing in place. Exceptions other than `SFTPStatusError` propagate.
      if (e.status() != SFTPStatusError::kNoSuchFile) return s;
    }
  }
  // A hint that is known but has an empty `lstat` lands here too.
  if (!a) {
    s.absent = true;
    return s;
  }
  if (a->is_link()) {
    try {
      s.target = c.realpath(path, limit);
      a = c.stat(s.target, limit);
    } catch (const SFTPStatusError&) {
      s.target = path;  // dangling: writing the link creates its target
      return s;
    }
  }
  if (!a->is_file()) return s;
  // Set only when the server reported a mode; otherwise the temporary keeps whatever mode the
  // server gave it.
  if (a->mode) s.keep_mode = *a->mode & 07777;
  s.temp = temp_name_beside(s.target);
  return s;
}

void commit_remote_staging(SftpClient& c, const RemoteStaging& s, const CallLimit& limit) {
  // No temporary means the upload already wrote the target or created it directly.
  if (s.temp.empty()) return;
  if (s.keep_mode) {
    SFTPAttributes a;
    a.mode = *s.keep_mode;
    c.setstat(s.temp, a, limit);
  }
  // Without this extension the server's rename does not overwrite an existing file, so the old
  // target is removed before the temporary takes its name.
  if (!c.has_extension("posix-rename@openssh.com")) c.remove(s.target, limit);
  c.rename(s.temp, s.target, limit);
}

}  // namespace corvane::detail
