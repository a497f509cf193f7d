/*
 * Builds the text of errors. Command failures become a message with the exit status and the
 * trimmed stderr, capped at 500 characters. Any exception, including one held in an exception_ptr,
 * gets a kind name and a Kind("message") form. error_kind prefers SSHError's own kind; otherwise
 * it demangles the runtime type name where the GNU ABI is available.
 */
#include "corvane/errors.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

#include "corvane/results.hpp"
#include "corvane/text.hpp"

namespace corvane {

namespace {

constexpr std::size_t STDERR_LIMIT = 500;

// The first `limit` characters of a UTF-8 text, never splitting a character.
std::string first_chars(const std::string& text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool continuation = (c & 0xC0) == 0x80;
    // Only lead bytes are counted, and the text is cut where character limit+1 begins. With limit
    // 2, "aéb" is cut before 'b', giving "aé" (3 bytes).
    if (!continuation && count++ == limit) return text.substr(0, i);
  }
  return text;
}

std::string command_message(const std::string& command, const CommandResult* result) {
  // Without a result, the exit status shows "?" and the stderr line is empty.
  const std::string code = result ? std::to_string(result->exit_code) : std::string("?");
  const std::string stderr_text = result ? first_chars(trim(result->stderr_text), STDERR_LIMIT) : "";
  return "Command failed (exit=" + code + "): " + quoted(command) + "\nstderr: " + stderr_text;
}

std::string demangle(const char* mangled) {
#if defined(__GNUG__)
  int status = 0;
  // __cxa_demangle returns malloc'd memory, which the unique_ptr frees. If demangling fails, the
  // mangled name is returned.
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  if (status == 0 && name) return name.get();
#endif
  return mangled;
}

}  // namespace

std::string SSHError::repr() const { return std::string(kind()) + "(" + quoted(what()) + ")"; }

SSHCommandError::SSHCommandError(const std::string& command, const CommandResult& result,
                                 std::exception_ptr cause)
    : SSHError(command_message(command, &result), std::move(cause)),
      command_(command),
      result_(std::make_shared<const CommandResult>(result)) {}

// No result is stored on this path, so result_ stays empty.
SSHCommandError::SSHCommandError(const std::string& command, std::exception_ptr cause)
    : SSHError(command_message(command, nullptr), std::move(cause)), command_(command) {}

std::string error_kind(const std::exception& error) {
  if (const auto* ssh = dynamic_cast<const SSHError*>(&error)) return ssh->kind();
  return demangle(typeid(error).name());
}

std::string error_kind(const std::exception_ptr& error) {
  if (!error) return std::string(ABSENT);
  try {
    // The exception is rethrown only so that the catch clauses can inspect its type.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return error_kind(e);
  } catch (...) {
#if defined(__GNUG__)
    // The GNU ABI can still name the type of an exception that does not derive from
    // std::exception.
    if (const std::type_info* type = abi::__cxa_current_exception_type())
      return demangle(type->name());
#endif
    return "unknown exception";
  }
}

std::string error_message(const std::exception_ptr& error) {
  if (!error) return std::string();
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string error_repr(const std::exception_ptr& error) {
  if (!error) return std::string(ABSENT);
  // The form is Kind("message"); a null pointer gives ABSENT alone.
  return error_kind(error) + "(" + quoted(error_message(error)) + ")";
}

}  // namespace corvane
