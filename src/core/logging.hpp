#pragma once
// Named, process-wide loggers with the console formats of the handlers.

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

#include "corvane/ssh_handler.hpp"

namespace corvane::detail {

// The logger `name`, created on first use. When it has no output yet, one
// console output on standard error is attached, its lines reading
// "{time} [{LEVEL}] {name}: {message}" (with_name) or "{time} [{LEVEL}] {message}".
// The threshold becomes WARNING when quiet, else INFO, at every call.
std::shared_ptr<spdlog::logger> named_logger(const std::string& name, bool with_name, bool quiet);

spdlog::level::level_enum to_spdlog(LogLevel level);

}  // namespace corvane::detail
