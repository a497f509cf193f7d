// Off Windows the platform seam answers as the desktop expects there: no
// native box (the caller writes to standard error), no taskbar identity, no
// shortcuts, no server setup, no updater.

#include <gtest/gtest.h>

#include "gui/platform.hpp"

using namespace corvane::gui;

#ifndef _WIN32
TEST(Platform, OffWindowsEveryWindowsCallAnswersFalse) {
  Platform& p = platform();
  EXPECT_FALSE(p.is_windows());
  EXPECT_FALSE(p.native_error_box("Corvane GUI failed to start", "boom"));
  EXPECT_FALSE(p.set_app_user_model_id("Corvane.Terminal.1"));
  EXPECT_FALSE(p.ensure_shortcuts());
  EXPECT_FALSE(p.launch_setup_server());
  EXPECT_FALSE(p.spawn_updater("9.9.9", "/usr/bin/corvane-gui"));
}
#endif

TEST(Platform, ATestCanStandInForTheSystem) {
  struct Recorder : Platform {
    int boxes = 0;
    bool native_error_box(const std::string&, const std::string&) override { return ++boxes > 0; }
  } recorder;
  set_platform(&recorder);
  EXPECT_TRUE(platform().native_error_box("c", "t"));
  EXPECT_EQ(recorder.boxes, 1);
  set_platform(nullptr);
  EXPECT_NE(&platform(), static_cast<Platform*>(&recorder));
}
