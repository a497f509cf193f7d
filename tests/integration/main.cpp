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
  // Host keys accepted under "auto" are saved to ~/.ssh/known_hosts: a home of
  // the run's own keeps the tester's file untouched and stale keys of earlier
  // test servers out of the way.
  char home[] = "/tmp/corvane-test-home-XXXXXX";
  if (::mkdtemp(home)) ::setenv("HOME", home, 1);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
