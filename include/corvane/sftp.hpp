#pragma once
// SFTP and SCP: attribute records, remote file objects, the remote tree walk
// and the options of the handler's file operations.
//
//   for (auto& a : *h.listdir_attr("/var/log")) std::cout << a.filename << "\n";
//   h.push("build/app", "/opt/app", {.recursive = true});
//   auto f = h.open("/etc/hostname").unwrap();   // closed when f goes away
//   std::string name = f.read();

#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/errors.hpp"

namespace corvane {

namespace detail {
class SftpClient;
struct RemoteFileState;
}  // namespace detail

// Progress of one file: (bytes transferred so far, total bytes). For a tree
// the count starts again with every file.
using ProgressCallback = std::function<void(std::int64_t, std::int64_t)>;

// An SFTP status reply other than success: "No such file: /tmp/x". status()
// is the protocol's code (2 no such file, 3 permission denied, 4 failure, ...).
class SFTPStatusError : public SSHTransferError {
 public:
  static constexpr int kEof = 1;
  static constexpr int kNoSuchFile = 2;
  static constexpr int kPermissionDenied = 3;
  static constexpr int kFailure = 4;
  static constexpr int kOpUnsupported = 8;

  SFTPStatusError(int status, const std::string& message)
      : SSHTransferError(message), status_(status) {}
  const char* kind() const noexcept override { return "SFTPStatusError"; }
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// A remote file's attributes, as listings and stat give them. Fields the
// server did not send are absent.
struct SFTPAttributes {
  std::string filename;  // set by listings; empty for stat and lstat
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint32_t> mode;  // permission and file-type bits, as st_mode
  std::optional<std::uint32_t> atime;
  std::optional<std::uint32_t> mtime;
  std::string longname;  // the server's "ls -l" line in listings, when it sends one

  bool is_dir() const noexcept;
  bool is_link() const noexcept;
  bool is_file() const noexcept;  // a regular file
  // "SFTPAttributes(filename='a.txt', size=3, uid=1000, gid=1000, mode=0o100644, ...)"
  std::string repr() const;
  std::string str() const { return repr(); }
};

// A remote file opened by SSHHandler::open. Reads and writes are buffered;
// writes are sent without waiting for each acknowledgement, so their errors
// show at the latest at flush() or close(). Closing is idempotent, and the
// destructor closes (swallowing errors). One thread at a time.
class RemoteFile {
 public:
  explicit RemoteFile(std::unique_ptr<detail::RemoteFileState> state);
  RemoteFile(RemoteFile&&) noexcept;
  RemoteFile& operator=(RemoteFile&&) noexcept;
  ~RemoteFile();

  // Up to `size` bytes from the current position; everything up to the end
  // when absent. Empty at the end of the file.
  std::string read(std::optional<std::size_t> size = std::nullopt);
  // Writes all of data at the current position; returns its size.
  std::size_t write(std::string_view data);
  // Sends buffered data and waits until the server has acknowledged every write.
  void flush();
  // whence: SEEK_SET, SEEK_CUR or SEEK_END (the size as the server reports it).
  void seek(std::int64_t offset, int whence = SEEK_SET);
  std::int64_t tell() const;
  SFTPAttributes stat();
  void close();
  bool closed() const noexcept;
  const std::string& path() const;
  // "<RemoteFile '/tmp/x' mode='r' open>"
  std::string repr() const;

 private:
  std::unique_ptr<detail::RemoteFileState> s_;
};

// One step of a remote walk: a directory and the names in it.
struct WalkStep {
  std::string path;
  std::vector<std::string> dirs;   // subdirectories (not symbolic links)
  std::vector<std::string> files;  // everything else, symbolic links included
};

// Depth-first, top-down walk of a remote tree. Each directory is listed when
// its step is asked for; names removed from a step's `dirs` before the next
// step keep the walk out of those directories.
//
//   auto w = h.walk("/srv");
//   while (WalkStep* step = w.next()) { ... }
//   for (WalkStep& step : h.walk("/srv")) { ... }
class RemoteWalk {
 public:
  // `time_limit`: how long each listing may wait for the server (a default when empty).
  RemoteWalk(std::shared_ptr<detail::SftpClient> client, std::string root,
             std::optional<double> time_limit = std::nullopt);
  RemoteWalk(RemoteWalk&&) noexcept;
  RemoteWalk& operator=(RemoteWalk&&) noexcept;
  ~RemoteWalk();

  // The next step, valid until the following call; nullptr when done.
  // Listing errors propagate.
  WalkStep* next();

  class iterator {
   public:
    using value_type = WalkStep;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(RemoteWalk* w) : w_(w), step_(w->next()) {}
    WalkStep& operator*() const { return *step_; }
    WalkStep* operator->() const { return step_; }
    iterator& operator++() {
      step_ = w_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return step_ == nullptr; }

   private:
    RemoteWalk* w_ = nullptr;
    WalkStep* step_ = nullptr;
  };
  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() { return {}; }

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// ---- options of the handler's SFTP and SCP operations -----------------------

struct SFTPCallOptions {
  std::optional<bool> safe;
};

struct MkdirOptions {
  int mode = 0777;
  std::optional<bool> safe;
};

struct OpenOptions {
  // "r", "w" (create or truncate), "a" (append), "x" (create, failing when it
  // exists), each optionally with "+" (read and write) and "b" (ignored).
  std::string mode = "r";
  // Buffer size in bytes; -1 for the default (32 KiB), 0 for unbuffered writes.
  int bufsize = -1;
  std::optional<bool> safe;
};

struct TextOptions {
  std::string encoding = "utf-8";
  std::optional<bool> safe;
};

struct TransferOptions {
  bool recursive = false;
  bool make_dirs = true;
  ProgressCallback callback;
  std::optional<bool> safe;
  std::stop_token stop;  // cancels the transfer; nothing partial is left behind
};

struct SCPOptions {
  bool recursive = false;
  ProgressCallback callback;
  std::optional<bool> safe;
  std::stop_token stop;  // cancels the transfer; nothing partial is left behind
};

}  // namespace corvane
