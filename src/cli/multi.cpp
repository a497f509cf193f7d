/*
 * Implements the multi subcommand: one command, upload or download run on many hosts through
 * SSHPool, with one line per host as each finishes. add_multi_command binds the options into a
 * function-static MultiArgs, because CLI11 writes into it during parsing, after the function has
 * returned. run_multi then reads the same object. It gathers host specs, checks them and copies
 * one base config per host, so the password is asked once. The pool then hands each host's result
 * to a Reporter, whose counts give the summary and the exit status.
 */
#include "multi.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "corvane/pool.hpp"

namespace corvane::cli {

namespace {

struct MultiArgs {
  // Each entry may hold several hosts, split on commas in collect_hosts.
  std::vector<std::string> hosts;  // comma-separated lists, as given
  std::vector<std::string> host_files;
  int workers = 10;
  bool verbose = false;
  // The nested subcommands, kept so run_multi can ask which one was parsed.
  CLI::App* run = nullptr;
  CLI::App* push = nullptr;
  CLI::App* pull = nullptr;
  std::string local, remote;
  bool recursive = false;
};

MultiArgs& args() {
  // A single instance per process, shared by add_multi_command and run_multi.
  static MultiArgs a;
  return a;
}

std::string first_line(const std::string& text) {
  // The whole text is trimmed first, so leading blank lines are skipped: "\n  hello\nworld" gives
  // "hello".
  std::string t = trim(text);
  auto nl = t.find('\n');
  return trim(nl == std::string::npos ? t : t.substr(0, nl));
}

// What one host's entry shows: its status word and the first line worth reading.
struct Outcome {
  bool ok = false;
  std::string status;
  std::string line;
  Json result;  // the value's dictionary, null on failure
};

template <class T>
Outcome outcome_of(const OperationResult<T>& r) {
  Outcome o;
  if (!r) {
    // A failed operation shows "<action> failed" and the first line of its error; result stays
    // null.
    o.status = r.action + " failed";
    o.line = first_line(r.error_message());
    return o;
  }
  o.result = r.value->as_dict();
  if constexpr (std::is_same_v<T, CommandResult>) {
    const CommandResult& c = *r.value;
    o.ok = c.ok();
    o.status = o.ok ? "ok" : "FAILED (exit " + std::to_string(c.exit_code) + ")";
    // Success shows stdout first and failure shows stderr first, falling back to the other stream
    // when that one is blank. Exit 2 with empty stderr and stdout "x" gives "FAILED (exit 2)" and
    // the line "x".
    const std::string& first = o.ok ? c.stdout_text : c.stderr_text;
    const std::string& second = o.ok ? c.stderr_text : c.stdout_text;
    o.line = first_line(trim(first).empty() ? second : first);
  } else {
    // Any other result type counts as ok whenever a value is present.
    o.ok = true;
    o.status = "ok";
    o.line = r.value->str();
  }
  return o;
}

// Prints each host's line as it finishes and counts the outcome.
class Reporter {
 public:
  Reporter(bool json, std::size_t host_width) : json_(json), width_(host_width) {}

  template <class T>
  void operator()(const std::string& host, const OperationResult<T>& r, double seconds) {
    Outcome o = outcome_of(r);
    (o.ok ? ok_ : failed_)++;
    if (json_) {
      Json j;
      j["host"] = host;
      j["ok"] = o.ok;
      j["action"] = r.action;
      j["status"] = o.status;
      j["duration"] = seconds;
      j["result"] = o.result;
      j["error"] = r ? Json() : Json(r.error_message());
      j["error_type"] = r.error ? Json(error_kind(r.error)) : Json();
      // One compact line per host; the replace handler substitutes invalid UTF-8 instead of
      // throwing. Each line is flushed so a reader sees hosts as they finish.
      std::cout << j.dump(-1, ' ', true, Json::error_handler_t::replace) << "\n" << std::flush;
      return;
    }
    char duration[32];
    std::snprintf(duration, sizeof duration, "%7.2fs", seconds);
    // Hosts are padded to the widest name and the status to 16 columns, so the durations line up.
    // With width 6, "web1" becomes "web1" and two spaces.
    std::string padded_host = host + std::string(width_ > host.size() ? width_ - host.size() : 0, ' ');
    std::string padded_status = o.status + std::string(o.status.size() < 16 ? 16 - o.status.size() : 0, ' ');
    std::cout << padded_host << "  " << padded_status << duration << "  " << o.line << "\n" << std::flush;
  }

  void summary(double seconds) const {
    char line[160];
    std::snprintf(line, sizeof line, "%zu hosts: %zu ok, %zu failed in %.2fs", ok_ + failed_, ok_,
                  failed_, seconds);
    (json_ ? std::cerr : std::cout) << line << "\n" << std::flush;
  }
  bool all_ok() const { return failed_ == 0; }

 private:
  bool json_;
  std::size_t width_;
  std::size_t ok_ = 0;
  std::size_t failed_ = 0;
};

std::vector<HostSpec> collect_hosts(const MultiArgs& m) {
  // Command-line hosts come first, then file hosts, each in the given order. Empty items are
  // skipped, so "a,,b," gives two hosts.
  std::vector<HostSpec> specs;
  for (const auto& list : m.hosts) {
    std::size_t from = 0;
    for (;;) {
      auto comma = list.find(',', from);
      std::string item = trim(list.substr(from, comma - from));
      if (!item.empty()) specs.push_back(parse_host_spec(item));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  for (const auto& file : m.host_files) {
    auto more = read_hosts_file(file);
    specs.insert(specs.end(), more.begin(), more.end());
  }
  return specs;
}

}  // namespace

HostSpec parse_host_spec(const std::string& spec) {
  HostSpec h;
  std::string rest = spec;
  // rfind lets the user itself contain '@'; an empty user, as in "@web", is rejected.
  if (auto at = rest.rfind('@'); at != std::string::npos) {
    h.user = rest.substr(0, at);
    rest = rest.substr(at + 1);
    if (h.user->empty()) throw std::invalid_argument("Empty user in host " + quoted(spec));
  }
  // Brackets allow an IPv6 address with a port: "[fe80::1]:2222" gives host "fe80::1" and port
  // 2222. Text after ']' must start with ':'.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) throw std::invalid_argument("Missing ']' in host " + quoted(spec));
    std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw std::invalid_argument("Bad host " + quoted(spec));
      h.port = to_port(after.substr(1), spec);
    }
    rest = rest.substr(1, close - 1);
  } else if (auto colon = rest.find(':'); colon != std::string::npos && rest.rfind(':') == colon) {
    h.port = to_port(rest.substr(colon + 1), spec);
    rest = rest.substr(0, colon);
  }
  // Inputs such as "[]" or "alice@" have nothing left here and are rejected.
  if (rest.empty()) throw std::invalid_argument("No host name in " + quoted(spec));
  h.host = rest;
  return h;
}

std::vector<HostSpec> read_hosts_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("Cannot read hosts file " + quoted(path));
  std::vector<HostSpec> specs;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // Everything from '#' on is a comment, so whole-line and trailing comments both work.
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    line = trim(line);
    if (line.empty()) continue;
    try {
      specs.push_back(parse_host_spec(line));
    } catch (const std::invalid_argument& e) {
      // The error is prefixed with path and line number, for example "hosts.txt:3: ...".
      throw std::invalid_argument(path + ":" + std::to_string(number) + ": " + e.what());
    }
  }
  // bad() tells a read failure apart from the normal end of file that ends the loop.
  if (in.bad()) throw std::runtime_error("Cannot read hosts file " + quoted(path));
  return specs;
}

CLI::App* add_multi_command(CLI::App& app, ConnArgs& conn) {
  MultiArgs& m = args();
  auto* sub = app.add_subcommand("multi", "run a command or transfer on many hosts at once");
  add_conn_args(sub, conn);
  // Hosts come from --hosts and --hosts-file instead, so the single --host option is removed.
  sub->remove_option(sub->get_option("--host"));
  // Not required here, because each host may bring its own user; run_multi checks that every host
  // has one.
  sub->get_option("--user")->required(false)->description("login user for hosts given without user@");
  sub->get_option("--port")->description("port for hosts given without :PORT");
  sub->add_option("--hosts", m.hosts, "hosts as [USER@]HOST[:PORT],... (repeatable)");
  sub->add_option("--hosts-file", m.host_files, "file with one [USER@]HOST[:PORT] per line, # comments")
      ->check(CLI::ExistingFile);
  sub->add_option("--workers", m.workers, "hosts worked on at the same time")
      ->check(CLI::Range(1, 10000));
  sub->add_flag("--verbose", m.verbose, "show every host's INFO log lines on standard error");
  sub->require_subcommand(1);

  m.run = sub->add_subcommand("run", "execute a remote command on every host");
  // As with the top-level run, the command's words are left unparsed and collected with
  // remaining().
  m.run->prefix_command();
  m.push = sub->add_subcommand("push", "upload a file/dir (SFTP) to every host");
  m.push->add_option("local", m.local)->required();
  m.push->add_option("remote", m.remote)->required();
  m.push->add_flag("--recursive", m.recursive);
  m.pull = sub->add_subcommand("pull", "download from every host; {host} in LOCAL becomes the host name");
  m.pull->add_option("remote", m.remote)->required();
  m.pull->add_option("local", m.local, "local path template, e.g. logs/{host}.log")->required();
  m.pull->add_flag("--recursive", m.recursive);
  // fallthrough hands options that push and pull don't know, such as --json after the action, back
  // to the multi command.
  for (auto* action : {m.push, m.pull}) action->fallthrough();
  return sub;
}

// Has two phases. Setup errors end before anything connects: usage problems give status 2, vault
// or prompt failures give 1. Pool errors give 1, or 2 for invalid arguments.
int run_multi(const ConnArgs& conn) {
  const MultiArgs& m = args();
  std::vector<SSHConfig> configs;
  std::string command;
  try {
    auto specs = collect_hosts(m);
    if (specs.empty()) throw std::invalid_argument("No hosts given: use --hosts and/or --hosts-file.");
    // Every host needs a user, either from USER@ or from --user.
    for (const auto& s : specs)
      if (!s.user && conn.user.empty())
        throw std::invalid_argument("No user for host " + quoted(s.host) + ": give --user or write USER@" +
                                    s.host + ".");
    if (m.run->parsed()) {
      command = join_words(m.run->remaining());
      if (command.empty()) throw std::invalid_argument("No command given.");
    }
    if (m.pull->parsed()) {
      for (const auto& s : specs) expand_host_template(m.local, s.host);  // bad fields before any prompt
    }
    ConnArgs shared = conn;
    // Reaching here with no --user means the check above found a user on every spec, so the front
    // one has a value. The password prompt or vault lookup then uses that first host's login for
    // all hosts.
    if (shared.user.empty()) shared.user = *specs.front().user;
    // A host is needed only for build_config; each copy below replaces host, port and user.
    shared.host = specs.front().host;
    SSHConfig base = build_config(shared);  // asks for a password once, for all hosts
    for (const auto& s : specs) {
      SSHConfig c = base;
      c.host = s.host;
      // Per-host values override the shared ones: the port falls back to --port (22 by default)
      // and the user to --user.
      c.port = s.port.value_or(conn.port);
      c.username = s.user.value_or(conn.user);
      configs.push_back(std::move(c));
    }
  } catch (const ExitStatus& e) {
    return e.status;  // its message is out already
  } catch (const SSHError& e) {
    std::cerr << "ERROR: " << e.what() << "\n";  // the vault or the password prompt failed
    return 1;
  } catch (const std::exception& e) {
    // Unparseable hosts or an unreadable hosts file count as usage errors.
    std::cerr << e.what() << "\n";
    return 2;
  }

  try {
    // Per-host INFO logging stays quiet unless --verbose is given.
    SSHPool pool(configs, {.max_workers = m.workers, .quiet = !m.verbose});
    std::size_t width = 0;
    for (const auto& h : pool.hosts()) width = std::max(width, h.size());
    Reporter report(conn.json, width);
    auto started = std::chrono::steady_clock::now();
    if (m.run->parsed()) {
      // std::ref makes the pool call this one Reporter, so its counts are here for the summary.
      pool.run(command, {.timeout = conn.timeout}, std::ref(report));
    } else if (m.push->parsed()) {
      pool.push(m.local, m.remote, {.recursive = m.recursive}, std::ref(report));
    } else {
      pool.pull(m.remote, m.local, {.recursive = m.recursive}, std::ref(report));
    }
    report.summary(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    // Any failed host makes the whole invocation end with status 1.
    return report.all_ok() ? 0 : 1;
  } catch (const std::invalid_argument& e) {
    std::cerr << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << error_kind(e) << ": " << e.what() << "\n";
    return 1;
  }
}

}  // namespace corvane::cli
