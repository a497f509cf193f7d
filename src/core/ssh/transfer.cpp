// push and pull over SFTP: single files and whole trees, streamed through
// pipelined requests on an SFTP channel of the transfer's own.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>
#include <system_error>

#include "corvane/ssh_handler.hpp"
#include "ssh/handler_access.hpp"
#include "ssh/sftp_client.hpp"
#include "ssh/staged_file.hpp"

namespace corvane {

using namespace detail;
namespace fs = std::filesystem;

namespace {

constexpr double kOpenTimeout = 30.0;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void throw_errno(const std::string& path) {
  throw std::system_error(errno, std::generic_category(), path);
}

// A failure the server did not report as a status: the size check of a transfer.
[[noreturn]] void size_mismatch(const char* what, std::uint64_t moved, std::uint64_t size) {
  throw ProtocolError(std::string("size mismatch in ") + what + ": " + std::to_string(moved) +
                      " != " + std::to_string(size));
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Files of a tree move this many at a time on the transfer's one SFTP
// channel: each file costs a few round trips, and they overlap.
constexpr std::size_t kFilesInFlight = 8;

// One file of a tree transfer, queued while the tree is walked.
struct FileJob {
  std::string from;
  std::string to;
  std::int64_t size = 0;
  std::optional<std::uint64_t> listed;  // pull: the size the listing showed
  TargetHint target;                     // push: what the remote listing showed
};

// One push or pull: its SFTP client, callback, log and running totals.
struct Transfer {
  SSHHandler& h;
  std::shared_ptr<SftpClient> c;
  const ProgressCallback& callback_;
  CallLimit limit;  // each reply's time limit, and the caller's stop token
  std::int64_t size = 0;
  std::int64_t files = 0;
  std::vector<FileJob> jobs;
  std::mutex callback_mu;  // the caller's callback never runs twice at once

  void callback(std::int64_t done, std::int64_t total) {
    std::lock_guard g(callback_mu);
    callback_(done, total);
  }
  explicit operator bool() const { return static_cast<bool>(callback_); }

  // Runs the queued file jobs, several at once; the first failure stops the
  // others from starting and is raised.
  template <class F>
  void run_jobs(F&& one) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr first;
    std::mutex first_mu;
    auto worker = [&] {
      for (;;) {
        std::size_t i = next++;
        if (i >= jobs.size() || failed) return;
        try {
          if (limit.stop.stop_requested()) throw WaitStopped();
          one(jobs[i]);
        } catch (...) {
          std::lock_guard g(first_mu);
          if (!first) first = std::current_exception();
          failed = true;
          return;
        }
      }
    };
    // A progress callback follows one file at a time, its count starting
    // again with every file, so with one the files go one after another.
    std::size_t n = std::min(callback_ ? std::size_t{1} : kFilesInFlight, jobs.size());
    {
      std::vector<std::jthread> pool;
      for (std::size_t k = 1; k < n; ++k) pool.emplace_back(worker);
      if (n > 0) worker();
    }
    if (first) std::rethrow_exception(first);
    for (const auto& job : jobs) size += job.size;
    files += static_cast<std::int64_t>(jobs.size());
    jobs.clear();
  }

  void warn(const std::string& message) { HandlerAccess::emit(h, LogLevel::Warning, message); }

  // The same limit without the stop token, for steps that must finish once
  // begun (creating or renaming the temporary) and for cleaning up.
  CallLimit steady() const { return {limit.seconds, {}}; }

  // Removes a remote file a failed or cancelled upload left, through the
  // handler's shared client: the transfer's own channel may still be busy
  // with writes the server has not taken yet. Errors are passed over.
  void discard_remote(const std::string& path) {
    try {
      auto shared = HandlerAccess::sftp(h);
      shared->remove(path, {std::min(limit.seconds.value_or(10.0), 10.0), {}});
    } catch (...) {
      warn("Could not remove " + path + " after the failed upload");
    }
  }

  // Uploads a new file under its own name (created exclusively), and a
  // replacement into a temporary beside the old file, renamed over it once
  // complete. `hint`: what a listing already told of the target.
  std::uint64_t upload(const std::string& local, const std::string& remote,
                       const TargetHint& hint = {}) {
    Fd fd(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw_errno(local);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_errno(local);
    auto total = static_cast<std::int64_t>(st.st_size);
    RemoteStaging stage = plan_remote_staging(*c, remote, steady(), hint);
    std::string handle;
    bool created = false;  // a new file this upload made (removed again on failure)
    if (!stage.temp.empty() || stage.absent) {
      try {
        handle = c->open_file(stage.temp.empty() ? remote : stage.temp,
                              FXF_WRITE | FXF_CREAT | FXF_EXCL, steady());
        created = stage.temp.empty();
      } catch (const SFTPStatusError&) {
        stage.temp.clear();  // no new names in that folder, or a file came meanwhile
      }
    }
    if (handle.empty()) handle = c->open_file(remote, FXF_WRITE | FXF_CREAT | FXF_TRUNC, steady());
    const std::string& path = stage.temp.empty() ? remote : stage.temp;
    std::uint64_t sent = 0;
    try {
      sent = c->write_all(
          handle, path, 0,
          [&](std::uint64_t off, char* buf, std::size_t max) -> std::size_t {
            ssize_t n = ::pread(fd.get(), buf, max, static_cast<off_t>(off));
            if (n < 0) throw_errno(local);
            return static_cast<std::size_t>(n);
          },
          limit,
          [&](std::uint64_t done) {
            if (*this) callback(static_cast<std::int64_t>(done), total);
          });
      auto after = c->fstat_and_close(handle, path, steady());
      handle.clear();
      if (after.size && *after.size != sent) size_mismatch("put", sent, *after.size);
      commit_remote_staging(*c, stage, steady());
    } catch (...) {
      if (!handle.empty()) {
        // After a stop the close is sent, not waited for.
        try {
          c->close_handle(handle, path, limit);
        } catch (...) {
        }
      }
      if (!stage.temp.empty()) discard_remote(stage.temp);
      else if (created) discard_remote(remote);
      throw;
    }
    if (sent == 0 && *this) callback(0, total);
    return sent;
  }

  // Downloads into a new file or a temporary beside the old one, renamed
  // over it once complete (owner-only until then); a failure removes what
  // was written. The local file is made only once the remote one is open.
  void download(const std::string& remote, const std::string& local,
                std::optional<std::uint64_t> size_hint) {
    std::optional<StagedLocalFile> out;
    std::uint64_t got = 0;
    auto after = c->with_file_stat(remote, FXF_READ, limit, [&](const std::string& handle) {
      if (!size_hint) size_hint = c->fstat(handle, remote, limit).size;
      auto total = static_cast<std::int64_t>(size_hint.value_or(0));
      out.emplace(local, 0666);
      int fd = out->fd();
      got = c->read_all(
          handle, remote, 0, size_hint,
          [&](std::uint64_t off, std::string_view data) {
            std::size_t done = 0;
            while (done < data.size()) {
              ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done,
                                   static_cast<off_t>(off + done));
              if (n < 0) throw_errno(local);
              done += static_cast<std::size_t>(n);
            }
          },
          limit,
          [&](std::uint64_t done) {
            if (*this) callback(static_cast<std::int64_t>(done), total);
          });
      if (got == 0 && *this) callback(0, total);
    });
    if (after.size && *after.size != got) size_mismatch("get", got, *after.size);
    out->commit();
  }

  void push_tree(const fs::path& local, const std::string& remote,
                 std::set<std::pair<dev_t, ino_t>>& ancestors) {
    // A folder made here is empty; an existing one is listed once, so no
    // file needs a lookup of its own before its upload.
    std::map<std::string, SFTPAttributes> existing;
    bool fresh = false;
    try {
      if (!c->stat(remote, limit).is_dir())
        throw SFTPStatusError(SFTPStatusError::kFailure, "Not a directory: " + remote);
    } catch (const SFTPStatusError& e) {
      if (e.status() != SFTPStatusError::kNoSuchFile) throw;
      c->makedirs(remote, limit);
      if (!c->stat(remote, limit).is_dir())
        throw SFTPStatusError(SFTPStatusError::kFailure, "Not a directory: " + remote);
      fresh = true;
    }
    if (!fresh)
      for (auto& a : c->listdir(remote, limit)) existing.emplace(a.filename, std::move(a));
    for (const auto& entry : fs::directory_iterator(local)) {
      std::string name = entry.path().filename().string();
      std::string lpath = entry.path().string();
      std::string rpath = join_remote(remote, name);
      struct stat st {};
      if (::stat(lpath.c_str(), &st) != 0) {  // links followed
        warn("Skipping " + lpath + ": " + std::generic_category().message(errno));
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        // A link back to a directory being pushed would recurse for ever.
        if (!ancestors.insert({st.st_dev, st.st_ino}).second) {
          warn("Skipping " + lpath + ": a link to a directory already being pushed");
          continue;
        }
        push_tree(entry.path(), rpath, ancestors);
        ancestors.erase({st.st_dev, st.st_ino});
      } else if (S_ISREG(st.st_mode)) {
        TargetHint hint{true, std::nullopt};
        if (auto it = existing.find(name); it != existing.end()) hint.lstat = it->second;
        jobs.push_back({lpath, rpath, static_cast<std::int64_t>(st.st_size), std::nullopt, hint});
      } else {
        warn("Skipping " + lpath + ": not a regular file");
      }
    }
  }

  void pull_tree(const std::string& remote, const fs::path& local) {
    fs::create_directories(local);
    for (auto& a : c->listdir(remote, limit)) {
      // A name from the server is never allowed to step out of the destination.
      if (!safe_local_name(a.filename)) {
        warn("Skipping remote entry with an unsafe name: " + quoted(std::string_view(a.filename)));
        continue;
      }
      std::string rpath = join_remote(remote, a.filename);
      std::string lpath = (local / a.filename).string();
      if (a.is_dir()) {
        pull_tree(rpath, lpath);
        continue;
      }
      std::optional<std::uint64_t> listed = a.size;
      if (a.is_link()) {
        // Links to files are downloaded as files; links to directories are
        // not followed (they may loop), dangling links are passed over.
        SFTPAttributes target;
        try {
          target = c->stat(rpath, limit);
        } catch (const SFTPStatusError& e) {
          warn("Skipping " + rpath + ": " + e.what());
          continue;
        }
        if (!target.is_file()) {
          warn("Skipping " + rpath + ": a link to something other than a regular file");
          continue;
        }
        listed = target.size;
      } else if (a.mode && !a.is_file()) {
        warn("Skipping " + rpath + ": not a regular file");
        continue;
      }
      jobs.push_back({rpath, lpath, static_cast<std::int64_t>(listed.value_or(0)), listed});
    }
  }

  // Directories first (created while walking), then the files.
  void push_files() {
    run_jobs([&](const FileJob& job) {
      HandlerAccess::emit(h, LogLevel::Info, "PUSH " + job.from + " -> " + job.to);
      upload(job.from, job.to, job.target);
    });
  }
  void pull_files() {
    run_jobs([&](const FileJob& job) {
      HandlerAccess::emit(h, LogLevel::Info, "PULL " + job.from + " -> " + job.to);
      download(job.from, job.to, job.listed);
    });
  }
};

// Runs a transfer's steps: SSHTransferErrors raised by the steps themselves
// pass unchanged; I/O, OS and SSH failures become "Failed to {verb} ...".
template <class F>
void mapped_transfer(const std::string& verb, const std::string& from, const std::string& to,
                     F&& steps) {
  auto fail = [&](const std::string& message) {
    throw SSHTransferError("Failed to " + verb + " " + from + " -> " + to + ": " + message,
                           std::current_exception());
  };
  try {
    steps();
  } catch (const SFTPStatusError& e) {
    fail(e.what());
  } catch (const SSHError&) {
    throw;
  } catch (const ConnectionLost& e) {
    fail(e.what());
  } catch (const ProtocolError& e) {
    fail(e.what());
  } catch (const WaitTimeout& e) {
    fail(e.what());
  } catch (const WaitStopped&) {
    throw SSHCancelledError("Transfer cancelled: " + from + " -> " + to);
  } catch (const std::system_error& e) {
    fail(e.what());
  }
}

}  // namespace

OperationResult<TransferResult> SSHHandler::push(const std::string& local_path,
                                                 const std::string& remote_path,
                                                 TransferOptions o) {
  return _guard("push", o.safe, [&] {
    std::string local = expand_user(local_path);
    std::string remote = normalize_remote(remote_path);
    auto t = _live_transport();
    Transfer x{*this, nullptr, o.callback, sftp_limit(config_->command_timeout, o.stop)};
    std::chrono::steady_clock::time_point started;
    mapped_transfer("push", local, remote, [&] {
      if (o.stop.stop_requested()) throw WaitStopped();
      x.c = SftpClient::open(t, Deadline::in(kOpenTimeout));
      struct stat st {};
      if (::stat(local.c_str(), &st) != 0)
        throw SSHTransferError("Local path does not exist: " + local);
      started = std::chrono::steady_clock::now();
      if (S_ISDIR(st.st_mode)) {
        if (!o.recursive) throw SSHTransferError(local + " is a directory; pass recursive=True.");
        std::set<std::pair<dev_t, ino_t>> ancestors{{st.st_dev, st.st_ino}};
        x.push_tree(local, remote, ancestors);
        x.push_files();
      } else {
        auto slash = remote.rfind('/');
        if (o.make_dirs && slash != std::string::npos && slash > 0)
          x.c->makedirs(remote.substr(0, slash), x.limit);
        _emit(LogLevel::Info, "PUSH " + local + " -> " + remote);
        x.upload(local, remote);
        x.size = static_cast<std::int64_t>(st.st_size);
        x.files = 1;
      }
    });
    x.c->close();
    return TransferResult{.source = local,
                          .dest = remote,
                          .direction = "push",
                          .protocol = "sftp",
                          .size_bytes = x.size,
                          .duration = seconds_since(started),
                          .files = x.files};
  });
}

OperationResult<TransferResult> SSHHandler::pull(const std::string& remote_path,
                                                 const std::string& local_path,
                                                 TransferOptions o) {
  return _guard("pull", o.safe, [&] {
    std::string remote = normalize_remote(remote_path);
    std::string local = expand_user(local_path);
    auto t = _live_transport();
    Transfer x{*this, nullptr, o.callback, sftp_limit(config_->command_timeout, o.stop)};
    auto started = std::chrono::steady_clock::now();
    mapped_transfer("pull", remote, local, [&] {
      if (o.stop.stop_requested()) throw WaitStopped();
      x.c = SftpClient::open(t, Deadline::in(kOpenTimeout));
      started = std::chrono::steady_clock::now();
      SFTPAttributes st;
      try {
        st = x.c->stat(remote, x.limit);
      } catch (const SFTPStatusError&) {
        throw SSHTransferError("Remote path does not exist: " + remote);
      }
      if (st.is_dir()) {
        if (!o.recursive) throw SSHTransferError(remote + " is a directory; pass recursive=True.");
        x.pull_tree(remote, local);
        x.pull_files();
        return;
      }
      fs::path parent = fs::path(local).parent_path();
      if (o.make_dirs && !parent.empty() && !fs::exists(parent)) fs::create_directories(parent);
      _emit(LogLevel::Info, "PULL " + remote + " -> " + local);
      x.download(remote, local, st.size);
      struct stat lst {};
      x.size = ::stat(local.c_str(), &lst) == 0 ? static_cast<std::int64_t>(lst.st_size) : 0;
      x.files = 1;
    });
    x.c->close();
    return TransferResult{.source = remote,
                          .dest = local,
                          .direction = "pull",
                          .protocol = "sftp",
                          .size_bytes = x.size,
                          .duration = seconds_since(started),
                          .files = x.files};
  });
}

}  // namespace corvane
