#pragma once
// SSHPool: the same operation on many hosts at once.
//
//   corvane::SSHPool pool({{.host = "10.0.0.5", .username = "root"},
//                          {.host = "10.0.0.6", .username = "root"}},
//                         {.max_workers = 10});
//   auto scope = pool.scoped();            // connects all; closes all when it ends
//   for (const auto& [host, r] : pool.run("uname -a"))
//     std::cout << host << ": " << (r ? r->text() : r.error_message()) << "\n";
//
// Every handler is in safe mode, so one failing host never stops the others:
// each call returns one OperationResult per host, in the order the hosts
// finished.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvane/config.hpp"
#include "corvane/results.hpp"
#include "corvane/ssh_handler.hpp"

namespace corvane {

// One entry per host, in the order in which the hosts finished.
template <class T>
class PoolResults {
 public:
  using Entry = std::pair<std::string, OperationResult<T>>;

  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

  const OperationResult<T>* find(const std::string& host) const {
    auto it = index_.find(host);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  bool contains(const std::string& host) const { return find(host) != nullptr; }
  // Throws std::out_of_range for a host without an entry.
  const OperationResult<T>& at(const std::string& host) const {
    if (const auto* r = find(host)) return *r;
    throw std::out_of_range("No result for host " + quoted(host));
  }
  std::vector<std::string> hosts() const {
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(e.first);
    return out;
  }
  // True when every host's operation completed (an empty map counts as true).
  bool all_ok() const {
    for (const auto& e : entries_)
      if (!e.second) return false;
    return true;
  }

  // "{'h1': <OperationResult run ok value=...>, 'h2': <OperationResult connect error=...>}"
  std::string str() const {
    std::string out = "{";
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (i) out += ", ";
      out += quoted(entries_[i].first) + ": " + entries_[i].second.str();
    }
    return out + "}";
  }
  std::string repr() const { return str(); }

  // Enters a host's result; a host entered again keeps its place and takes the new result.
  const Entry& add(std::string host, OperationResult<T> result) {
    if (auto it = index_.find(host); it != index_.end()) {
      entries_[it->second].second = std::move(result);
      return entries_[it->second];
    }
    index_.emplace(host, entries_.size());
    return entries_.emplace_back(std::move(host), std::move(result));
  }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

struct PoolOptions {
  int max_workers = 10;      // the most operations running at the same time (at least 1)
  LogCallback log_callback;  // shared by every handler: called from several threads at once
  bool quiet = false;        // passed to each handler (console threshold WARNING)
};

namespace detail {
// Runs job(0) ... job(count - 1) on at most `workers` threads made for this
// call, taking jobs in index order. `done(i)` runs on the calling thread as
// each job finishes. Jobs must not throw.
void run_bounded(std::size_t count, int workers, const std::function<void(std::size_t)>& job,
                 const std::function<void(std::size_t)>& done);
}  // namespace detail

// The local path of one host's download: every "{host}" replaced by the host
// name, "{{" and "}}" giving literal braces. Any other brace field throws
// std::invalid_argument.
std::string expand_host_template(const std::string& tmpl, const std::string& host);

class SSHPool {
 public:
  // One safe-mode handler per target (user@host:port), in configuration
  // order; a later configuration for the same target replaces the earlier one
  // (the target keeps its first place). Entries are named by the host alone
  // when it is unique in the pool, else "host:port", else "user@host:port". Nothing connects yet. Throws std::invalid_argument
  // when max_workers is below 1.
  explicit SSHPool(const std::vector<SSHConfig>& configs, PoolOptions options = {});
  ~SSHPool();
  SSHPool(const SSHPool&) = delete;
  SSHPool& operator=(const SSHPool&) = delete;

  // Called on the calling thread as each host's entry is entered, with the
  // seconds that host's job took (connect included).
  template <class T>
  using EntryCallback = std::function<void(const std::string& host, const OperationResult<T>& result,
                                           double seconds)>;

  // Connects every handler (also those already connected).
  PoolResults<SSHHandler*> connect();
  PoolResults<CommandResult> run(const std::string& command, RunOptions options = {},
                                 const EntryCallback<CommandResult>& on_entry = {});
  // The options' progress callback, when given, is called from several threads at once.
  PoolResults<TransferResult> push(const std::string& local_path, const std::string& remote_path,
                                   TransferOptions options = {},
                                   const EntryCallback<TransferResult>& on_entry = {});
  // Each host downloads to expand_host_template(local_path_template, host).
  // A template that gives two hosts the same local path (no "{host}") would
  // have them overwrite each other, so it throws std::invalid_argument, as
  // does a bad brace field; both before anything connects.
  PoolResults<TransferResult> pull(const std::string& remote_path,
                                   const std::string& local_path_template,
                                   TransferOptions options = {},
                                   const EntryCallback<TransferResult>& on_entry = {});
  // Disconnects every handler, in order, on the calling thread.
  void close();

  // Any handler operation under the pool's rule: a job connects its handler
  // first when it is not connected (a failed connect becomes the host's entry,
  // action "connect", and `operation` is not called), then calls
  // operation(handler) -> OperationResult<T>. An error escaping `operation`
  // becomes a failed entry named `action`.
  template <class T>
  PoolResults<T> fan_out(const std::string& action,
                         const std::function<OperationResult<T>(SSHHandler&)>& operation,
                         const EntryCallback<T>& on_entry = {}) {
    std::vector<std::optional<OperationResult<T>>> slots(handlers_.size());
    std::vector<double> seconds(handlers_.size(), 0.0);
    PoolResults<T> results;
    detail::run_bounded(
        handlers_.size(), max_workers_,
        [&](std::size_t i) {
          SSHHandler& h = *handlers_[i].second;
          auto started = std::chrono::steady_clock::now();
          slots[i] = connect_then(h, action, operation);
          seconds[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        },
        [&](std::size_t i) {
          const auto& entry = results.add(handlers_[i].first, std::move(*slots[i]));
          if (on_entry) on_entry(entry.first, entry.second, seconds[i]);
        });
    return results;
  }

  // Scoped use: connects every host now (results ignored) and closes them all
  // when the returned object goes away.
  class Scope {
   public:
    explicit Scope(SSHPool& pool) : pool_(&pool) { pool.connect(); }
    ~Scope() {
      if (pool_) pool_->close();
    }
    Scope(Scope&& other) noexcept : pool_(other.pool_) { other.pool_ = nullptr; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    Scope& operator=(Scope&&) = delete;

   private:
    SSHPool* pool_;
  };
  [[nodiscard]] Scope scoped() { return Scope(*this); }

  int max_workers() const noexcept { return max_workers_; }
  std::size_t size() const noexcept { return handlers_.size(); }
  // Entry names (see the constructor) in handler order.
  std::vector<std::string> hosts() const;
  // The host's handler; throws std::out_of_range for an unknown host.
  SSHHandler& handler(const std::string& host) const;

 private:
  template <class T>
  static OperationResult<T> connect_then(SSHHandler& h, const std::string& action,
                                         const std::function<OperationResult<T>(SSHHandler&)>& operation) {
    try {
      if (!h.is_connected()) {
        auto connected = h.connect();
        if (!connected) return OperationResult<T>::failed("connect", connected.error);
      }
      return operation(h);
    } catch (...) {
      return OperationResult<T>::failed(action, std::current_exception());
    }
  }

  std::vector<std::pair<std::string, std::unique_ptr<SSHHandler>>> handlers_;
  int max_workers_;
};

}  // namespace corvane
