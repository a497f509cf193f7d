/*
 * Maps the library's four log levels to spdlog levels and to their printed names, and hands out
 * named loggers from spdlog's global registry. named_logger attaches a standard-error output on
 * first use, with a pattern that prints the level through the custom "%*" flag. A mutex serializes
 * the registry look-up and registration, so concurrent callers asking for one name share one
 * logger. The threshold is set again at every call.
 */
#include "logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>

namespace corvane {

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Error: return "ERROR";
  }
  // Reached only for a value outside the four enumerators; it then falls back to "INFO".
  return "INFO";
}

namespace detail {

namespace {

// "%*" prints the level as DEBUG / INFO / WARNING / ERROR.
class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      // trace has no level of its own in the library, so it prints as DEBUG; critical and off fall
      // to the default and print as CRITICAL.
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      default: name = "CRITICAL"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog clones the custom flags whenever it clones a formatter, so each copy needs its own
  // instance.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

std::mutex g_registry_mutex;

}  // namespace

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return spdlog::level::debug;
    case LogLevel::Info: return spdlog::level::info;
    case LogLevel::Warning: return spdlog::level::warn;
    case LogLevel::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

std::shared_ptr<spdlog::logger> named_logger(const std::string& name, bool with_name, bool quiet) {
  // The lock covers both the look-up and the registration, so two threads cannot both miss the
  // name and then both try to register it.
  std::lock_guard g(g_registry_mutex);
  auto logger = spdlog::get(name);
  if (!logger) {
    logger = std::make_shared<spdlog::logger>(name);
    spdlog::register_logger(logger);
  }
  if (logger->sinks().empty()) {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelNameFlag>('*');
    formatter->set_pattern(with_name ? "%Y-%m-%d %H:%M:%S,%e [%*] %n: %v"
                                     : "%Y-%m-%d %H:%M:%S,%e [%*] %v");
    sink->set_formatter(std::move(formatter));
    logger->sinks().push_back(sink);
  }
  // The level is reset at every call, so a later call for the same name with quiet false takes a
  // shared logger back from WARNING to INFO.
  logger->set_level(quiet ? spdlog::level::warn : spdlog::level::info);
  return logger;
}

}  // namespace detail
}  // namespace corvane
