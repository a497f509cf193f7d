#pragma once
// Shared pieces of the integration tests: configs for the test servers and a
// thread-safe capture of a handler's log callback.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/corvane.hpp"
#include "support/test_env.hpp"

namespace corvane_test {

inline std::string pw_pass() { return env().get("SSH_PW_PASS"); }

// A quick config: one attempt, no pauses, no hint probes unless asked.
inline corvane::SSHConfig base_config(int port) {
  return corvane::SSHConfig{.host = env().get("SSH_HOST"),
                            .port = port,
                            .connect_timeout = 5.0,
                            .auth_timeout = 10.0,
                            .banner_timeout = 5.0,
                            .max_retries = 1,
                            .retry_backoff = 0.0,
                            .diagnose_on_failure = false};
}

inline corvane::SSHConfig pw_config(int port = 0) {
  auto c = base_config(port ? port : env().port("SSH_PORT"));
  c.username = env().get("SSH_PW_USER");
  c.password = pw_pass();
  return c;
}

inline corvane::SSHConfig key_config(const std::string& key_var) {
  auto c = base_config(env().port("SSH_PORT"));
  c.username = env().get("SSH_KEY_USER");
  c.key_filename = env().get(key_var);
  return c;
}

// The target that only the jump host reaches, through the jump host.
inline corvane::SSHConfig jump_config() {
  auto jump = std::make_shared<corvane::SSHConfig>(pw_config());
  jump->host = env().get("JUMP_HOST");
  jump->port = env().port("JUMP_PORT");
  jump->host_key_policy = "ignore";
  auto cfg = pw_config();
  cfg.host = env().get("TARGET_HOST");
  cfg.port = env().port("TARGET_PORT");
  cfg.known_hosts = env().get("TARGET_KNOWN_HOSTS");
  cfg.host_key_policy = "reject";
  cfg.jump_host = jump;
  return cfg;
}

// The fleet address with offset i (0 is FLEET_FIRST, 127.0.0.2).
inline std::string fleet_host(int i) {
  int first = std::stoi(env().get("FLEET_FIRST").substr(std::string("127.0.0.").size()));
  return "127.0.0." + std::to_string(first + i);
}

inline corvane::SSHConfig fleet_config(const std::string& host) {
  auto c = key_config("SSH_KEY_ED25519");
  c.host = host;
  c.port = env().port("FLEET_PORT");
  c.allow_agent = false;
  c.look_for_keys = false;
  c.keepalive_interval = 0;
  c.host_key_policy = "reject";
  c.known_hosts = env().get("FLEET_KNOWN_HOSTS");
  return c;
}

inline std::vector<corvane::SSHConfig> fleet_configs(int from, int count) {
  std::vector<corvane::SSHConfig> out;
  for (int i = from; i < from + count; ++i) out.push_back(fleet_config(fleet_host(i)));
  return out;
}

class LogCapture {
 public:
  corvane::LogCallback callback() {
    return [this](const std::string& line) {
      std::lock_guard g(mu_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard g(mu_);
    return lines_;
  }
  std::string joined() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }
  int count(const std::string& needle) const {
    int n = 0;
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  bool has(const std::string& needle) const { return count(needle) > 0; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Runs f, expecting an exception of type E; returns it for inspection.
template <class E, class F>
E expect_throw(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception " << corvane::error_kind(e) << ": " << e.what();
    throw;
  }
  ADD_FAILURE() << "no exception thrown";
  throw std::runtime_error("no exception");
}

// This process's peak resident memory so far (VmHWM), in KiB; -1 if unknown.
inline std::int64_t peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

}  // namespace corvane_test
