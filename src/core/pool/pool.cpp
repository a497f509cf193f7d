// SSHPool: one safe-mode handler per host, bounded worker threads per call.

#include "corvane/pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace corvane {

namespace detail {

// Runs job(i) for every i in [0, count) on at most `workers` threads (at least one), and calls
// done(i) on the calling thread in completion order, never two at once; it returns once done has
// been called count times.
void run_bounded(std::size_t count, int workers, const std::function<void(std::size_t)>& job,
                 const std::function<void(std::size_t)>& done) {
  if (count == 0) return;
  std::mutex mu;
  std::condition_variable finished_cv;
  std::deque<std::size_t> finished;
  std::size_t next = 0;  // guarded by mu: jobs start in submission order

  auto worker = [&] {
    for (;;) {
      std::size_t i;
      {
        std::lock_guard g(mu);
        if (next >= count) return;
        i = next++;
      }
      job(i);
      {
        std::lock_guard g(mu);
        // The index is queued under the lock before the notify, so the waiting predicate is sure
        // to see it.
        finished.push_back(i);
      }
      finished_cv.notify_one();
    }
  };

  // Declared after what the workers use, so they are joined before it goes.
  std::vector<std::jthread> threads;
  // For 3 jobs and 8 workers, 3 threads start; workers of 0 or below are raised to 1.
  std::size_t wanted = std::min<std::size_t>(count, static_cast<std::size_t>(std::max(workers, 1)));
  threads.reserve(wanted);
  for (std::size_t t = 0; t < wanted; ++t) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error&) {
      // Fewer threads than asked still finish every job.
      if (threads.empty()) throw;
      break;
    }
  }

  // The whole finished queue is swapped out under the lock and done runs outside it, so a slow
  // done never holds up the workers; when this loop ends, the threads' destructors join them.
  for (std::size_t seen = 0; seen < count;) {
    std::deque<std::size_t> batch;
    {
      std::unique_lock lock(mu);
      finished_cv.wait(lock, [&] { return !finished.empty(); });
      batch.swap(finished);
    }
    for (std::size_t i : batch) {
      done(i);
      ++seen;
    }
  }
}

}  // namespace detail

// Replaces {host} and turns doubled braces into single ones: "logs/{host}.txt" with host "web1"
// gives "logs/web1.txt", and "{{host}}" gives the literal "{host}"; any other field or a single
// '}' throws.
std::string expand_host_template(const std::string& tmpl, const std::string& host) {
  static const std::string field = "{host}";
  std::string out;
  out.reserve(tmpl.size() + host.size());
  for (std::size_t i = 0; i < tmpl.size();) {
    char c = tmpl[i];
    if (c == '{') {
      if (i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
        out += '{';
        i += 2;
      } else if (tmpl.compare(i, field.size(), field) == 0) {
        out += host;
        i += field.size();
      } else {
        auto close = tmpl.find('}', i);
        // The error names the field up to its closing brace, or the rest of the template when
        // there is none.
        std::string bad = close == std::string::npos ? tmpl.substr(i) : tmpl.substr(i, close - i + 1);
        throw std::invalid_argument("Unknown field " + quoted(bad) + " in local path template " +
                                    quoted(tmpl) + ": only {host} is replaced; write literal braces doubled");
      }
    } else if (c == '}') {
      if (i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
        out += '}';
        i += 2;
      } else {
        throw std::invalid_argument("Single '}' in local path template " + quoted(tmpl) +
                                    ": write literal braces doubled");
      }
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

SSHPool::SSHPool(const std::vector<SSHConfig>& configs, PoolOptions options)
    : max_workers_(options.max_workers) {
  // Checked before any handler is created, so a bad value builds nothing.
  if (max_workers_ < 1)
    throw std::invalid_argument("max_workers must be at least 1, not " + std::to_string(max_workers_));
  HandlerOptions handler_options;
  handler_options.log_callback = options.log_callback;
  // Every handler in the pool is created in safe mode, whatever the options say.
  handler_options.safe = true;
  handler_options.quiet = options.quiet;
  // Handlers are told apart by user@host:port: two ports (or two accounts)
  // of one host are two targets. A later configuration for the same target
  // replaces the earlier one in its place.
  struct Target {
    std::string key;
    const SSHConfig* config;
  };
  std::vector<Target> targets;
  for (const auto& config : configs) {
    // For example "admin@db:22"; a configuration without a user name gives "@db:22".
    std::string key = config.auth_username().value_or("") + "@" + config.host + ":" + std::to_string(config.port);
    auto same = std::find_if(targets.begin(), targets.end(), [&](const Target& t) { return t.key == key; });
    if (same != targets.end()) same->config = &config;
    else targets.push_back({std::move(key), &config});
  }
  // Entries keep the bare host name when it is unique, else host:port, else
  // the whole user@host:port.
  auto count = [&](auto&& same) {
    // For configurations db:22 and db:2222, the host count is 2 and each host:port count is 1, so
    // the entries are "db:22" and "db:2222".
    return std::count_if(targets.begin(), targets.end(), [&](const Target& t) { return same(*t.config); });
  };
  for (const auto& t : targets) {
    const SSHConfig& c = *t.config;
    std::string name;
    if (count([&](const SSHConfig& o) { return o.host == c.host; }) == 1) name = c.host;
    else if (count([&](const SSHConfig& o) { return o.host == c.host && o.port == c.port; }) == 1)
      name = c.host + ":" + std::to_string(c.port);
    else name = t.key;
    // handlers_ keeps the order of first appearance, which hosts() returns and handler() searches.
    handlers_.emplace_back(std::move(name), std::make_unique<SSHHandler>(c, handler_options));
  }
}

SSHPool::~SSHPool() {
  try {
    // Errors on destruction are swallowed; close() already swallows each handler's own errors.
    close();
  } catch (...) {
  }
}

PoolResults<SSHHandler*> SSHPool::connect() {
  // Each worker writes only its own slot, and done moves it into the results on the calling
  // thread, so results are added in completion order.
  std::vector<std::optional<OperationResult<SSHHandler*>>> slots(handlers_.size());
  PoolResults<SSHHandler*> results;
  detail::run_bounded(
      handlers_.size(), max_workers_,
      [&](std::size_t i) {
        try {
          slots[i] = handlers_[i].second->connect();
        } catch (...) {
          // An exception from connect becomes a failed result, so nothing escapes a worker thread.
          slots[i] = OperationResult<SSHHandler*>::failed("connect", std::current_exception());
        }
      },
      [&](std::size_t i) { results.add(handlers_[i].first, std::move(*slots[i])); });
  return results;
}

PoolResults<CommandResult> SSHPool::run(const std::string& command, RunOptions options,
                                        const EntryCallback<CommandResult>& on_entry) {
  return fan_out<CommandResult>(
      "run", [&](SSHHandler& h) { return h.run(command, options); }, on_entry);
}

PoolResults<TransferResult> SSHPool::push(const std::string& local_path, const std::string& remote_path,
                                          TransferOptions options,
                                          const EntryCallback<TransferResult>& on_entry) {
  return fan_out<TransferResult>(
      "push", [&](SSHHandler& h) { return h.push(local_path, remote_path, options); }, on_entry);
}

PoolResults<TransferResult> SSHPool::pull(const std::string& remote_path,
                                          const std::string& local_path_template,
                                          TransferOptions options,
                                          const EntryCallback<TransferResult>& on_entry) {
  std::map<const SSHHandler*, std::string> local_paths;
  std::set<std::string> distinct;
  for (const auto& [host, handler] : handlers_) {
    // Each entry name is put into the template, so the bare host, host:port or full key becomes
    // part of the path.
    auto path = expand_host_template(local_path_template, host);
    distinct.insert(path);
    local_paths.emplace(handler.get(), std::move(path));
  }
  // Two entries expanding to one path make the sets differ in size: "out.log" for hosts a and b
  // gives 1 distinct path for 2 handlers, and nothing is transferred.
  if (distinct.size() != local_paths.size())
    throw std::invalid_argument("Local path template " + quoted(local_path_template) +
                                " has no {host}: every host would write the same path");
  return fan_out<TransferResult>(
      "pull", [&](SSHHandler& h) { return h.pull(remote_path, local_paths.at(&h), options); },
      on_entry);
}

void SSHPool::close() {
  // Each disconnect is wrapped on its own, so one failure does not leave the later handlers
  // connected.
  for (auto& [host, handler] : handlers_) {
    try {
      handler->disconnect();
    } catch (...) {
    }
  }
}

std::vector<std::string> SSHPool::hosts() const {
  std::vector<std::string> out;
  for (const auto& e : handlers_) out.push_back(e.first);
  return out;
}

SSHHandler& SSHPool::handler(const std::string& host) const {
  // Looked up by entry name as built in the constructor, not by the configured host alone.
  for (const auto& e : handlers_)
    if (e.first == host) return *e.second;
  throw std::out_of_range("No handler for host " + quoted(host));
}

}  // namespace corvane
