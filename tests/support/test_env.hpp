// Addresses, users and keys of the real servers the integration tests use.
//
// scripts/test-servers.sh start writes them as KEY=VALUE lines (the value is
// the rest of the line, never quoted) and the environment variable
// CORVANE_TEST_ENV names that file; scripts/test.sh sets it.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace corvane_test {

class TestEnv {
 public:
  // Reads the file; throws std::runtime_error if it cannot.
  static TestEnv load(const std::string& path);

  // The value of key. A missing key fails the current test (the message names
  // the key and the file) and throws, so the test stops right there.
  std::string get(const std::string& key) const;
  // get(key) as a TCP port number; anything else fails like a missing key.
  int port(const std::string& key) const;
  // The value of key, or nothing: for keys that only some setups write.
  std::optional<std::string> find(const std::string& key) const;

  const std::string& path() const { return path_; }
  const std::map<std::string, std::string>& values() const { return values_; }

 private:
  std::string path_;
  std::map<std::string, std::string> values_;
};

// The environment named by CORVANE_TEST_ENV, read once. Throws
// std::runtime_error, saying how to get one, when the variable is unset or
// the file cannot be read.
const TestEnv& env();

}  // namespace corvane_test
