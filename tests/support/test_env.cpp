#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace corvane_test {
namespace {

[[noreturn]] void fail(const std::string& message) {
  // ADD_FAILURE marks the test failed even if the caller swallows the
  // exception (say, inside an EXPECT_THROW around the code under test).
  ADD_FAILURE() << message;
  throw std::runtime_error(message);
}

}  // namespace

TestEnv TestEnv::load(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    throw std::runtime_error("cannot read test environment file " + path +
                             " (start the servers with scripts/test-servers.sh start)");
  }
  TestEnv result;
  result.path_ = path;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    // The value is the rest of the line, byte for byte: passwords may hold
    // spaces, quotes and dollar signs.
    result.values_[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return result;
}

std::optional<std::string> TestEnv::find(const std::string& key) const {
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string TestEnv::get(const std::string& key) const {
  auto value = find(key);
  if (!value) {
    fail("test environment " + path_ + " has no " + key +
         " (is scripts/test-servers.sh newer than the file? run it again)");
  }
  return *value;
}

int TestEnv::port(const std::string& key) const {
  const std::string text = get(key);
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < 1 || value > 65535) {
    fail("test environment " + path_ + ": " + key + "=" + text + " is not a TCP port");
  }
  return value;
}

const TestEnv& env() {
  static const TestEnv instance = [] {
    const char* path = std::getenv("CORVANE_TEST_ENV");
    if (path == nullptr || *path == '\0') {
      throw std::runtime_error(
          "CORVANE_TEST_ENV is not set. The integration tests need the servers of "
          "scripts/test-servers.sh: run scripts/test.sh, or run "
          "`scripts/test-servers.sh start` and export CORVANE_TEST_ENV=<the path it prints>");
    }
    return TestEnv::load(path);
  }();
  return instance;
}

}  // namespace corvane_test

// The integration binary links GoogleTest without gtest_main. This weak main
// keeps it linking and running while no test file brings its own; a main()
// defined in any integration test file replaces it.
__attribute__((weak)) int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
