#pragma once
// The console entries' frame. The entry gets the program's argument words
// (on Windows it reads its own command line as UTF-16, so it gets none here).
// An error that escapes it (for example PowerShell that cannot be started)
// ends the program with status 1 and a report on standard error.

#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

using EntryFunction = int (*)(std::optional<std::vector<std::string>>);

inline int run_entry(const char* program, EntryFunction entry, int argc, char** argv) {
  try {
#ifdef _WIN32
    (void)argc, (void)argv;
    return entry(std::nullopt);
#else
    return entry(std::vector<std::string>(argv + 1, argv + argc));
#endif
  } catch (const std::exception& e) {
    std::cerr << program << ": " << e.what() << std::endl;
    return 1;
  }
}
