#pragma once
// A transfer that replaces a file writes under a temporary name beside it
// (".{name}.corvane-XXXXXX") and renames that over the old file only once the
// whole file arrived; a new file is created exclusively under its own name.
// Either way a failed or cancelled transfer removes what it wrote, leaves no
// partial file and never touches the file it would have replaced.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "ssh/sftp_client.hpp"

namespace corvane::detail {

// ".{name}.corvane-XXXXXX" in the folder of `path` ("/" separated), with the
// X's random letters and digits.
std::string temp_name_beside(const std::string& path);

// A local file being written, readable by its owner only until commit()
// gives it its final permissions: those of the file it replaces, else
// `new_mode` less the umask. A link is followed: the file behind it is
// replaced. Where no temporary can be made (a folder we may not write to, a
// target that is not a writable regular file) the target itself is written,
// as a plain open would.
class StagedLocalFile {
 public:
  // Throws std::system_error when the file cannot be opened.
  StagedLocalFile(const std::string& path, mode_t new_mode);
  ~StagedLocalFile();  // discards unless committed
  StagedLocalFile(const StagedLocalFile&) = delete;
  StagedLocalFile& operator=(const StagedLocalFile&) = delete;

  int fd() const noexcept { return fd_; }
  // Closes the file (reporting data that never reached the disk) and moves
  // it into place.
  void commit();
  // Closes and removes what was written; never throws.
  void discard() noexcept;

 private:
  enum class Way { Temporary, New, InPlace };
  std::string path_;    // as the caller named it
  std::string target_;  // the file replaced in the end (links followed)
  std::string temp_;
  Way way_ = Way::InPlace;
  int fd_ = -1;
  bool existed_ = false;
  struct stat old_ {};
  mode_t new_mode_ = 0666;
  bool finished_ = false;
};

// The remote side of an upload over SFTP: where the bytes go and what the
// finished file replaces.
struct RemoteStaging {
  std::string target;  // the file replaced in the end (a link's target)
  std::string temp;    // set: write here, then rename over the target
  bool absent = false; // no target yet: create it exclusively
  std::optional<std::uint32_t> keep_mode;  // the replaced file's permission bits
};

// What a caller already knows of the target (from a listing), sparing a lookup.
struct TargetHint {
  bool known = false;
  std::optional<SFTPAttributes> lstat;  // empty when known to be absent
};

// Looks at `path` on the server (unless the hint tells): resolves a link,
// notes an existing file's permissions and names a temporary beside it.
// Neither temporary nor `absent` (write in place) when the target is
// something other than a regular file or its kind cannot be told; the server
// then answers the write itself.
RemoteStaging plan_remote_staging(SftpClient& c, const std::string& path, const CallLimit& limit,
                                  const TargetHint& hint = {});

// Gives the finished temporary the replaced file's permissions and renames it
// over the target (removing the target first where the server has no POSIX
// rename).
void commit_remote_staging(SftpClient& c, const RemoteStaging& s, const CallLimit& limit);

}  // namespace corvane::detail
