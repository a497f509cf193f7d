// Pieces of the corvane tool that need no peer.

#include <gtest/gtest.h>

#include "../../src/cli/common.hpp"

using corvane::cli::serial_port_line;
using corvane::cli::setup_server_words;

// --install-toolkit becomes -InstallToolkit and is placed first whatever the input order. The
// first --port hands on its next word unchecked. Every other word is dropped.
TEST(CliPieces, SetupServerHandsOnOnlyTheToolkitSwitchAndThePort) {
  using Words = std::vector<std::string>;
  struct Case {
    Words in, out;
  };
  for (const auto& c : std::vector<Case>{
           {{"--port", "22", "--install-toolkit"}, {"-InstallToolkit", "-Port", "22"}},
           {{"--install-toolkit", "--port"}, {"-InstallToolkit"}},  // --port last: no port
           {{"--port", "abc", "--port", "7"}, {"-Port", "abc"}},    // first --port, unchecked
           {{"--port=2222"}, {}},                                   // the joined form is not recognised
           {{"--help", "x"}, {}},
           {{}, {}},
       })
    EXPECT_EQ(setup_server_words(c.in), c.out);
}

// The device is padded to 12 columns and followed by one space. Longer names such as
// "/dev/ttyACM10x" are not cut, only followed by the space.
TEST(CliPieces, SerialPortLinesPadTheDeviceToTwelveColumns) {
  EXPECT_EQ(serial_port_line({.device = "COM5", .description = "USB Serial"}), "COM5         USB Serial");
  EXPECT_EQ(serial_port_line({.device = "/dev/ttyUSB0", .description = "FT232R"}), "/dev/ttyUSB0 FT232R");
  EXPECT_EQ(serial_port_line({.device = "/dev/ttyACM10x", .description = "d"}), "/dev/ttyACM10x d");
}
