#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "support/test_env.hpp"

int main(int argc, char** argv) {
  // A peer that goes away must show as an error, not kill the test process.
  std::signal(SIGPIPE, SIG_IGN);
  // The vault tests (and the tool they start) talk to the test keyring's bus.
  try {
    if (auto bus = corvane_test::env().find("SECRET_SERVICE_BUS"))
      ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->c_str(), 1);
  } catch (const std::exception&) {
    // No test environment: every test that needs one says so itself.
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
