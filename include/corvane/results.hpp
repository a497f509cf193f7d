#pragma once
// Plain result records: they hold no connection and may be copied and passed
// between threads freely.

#include <concepts>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/errors.hpp"
#include "corvane/text.hpp"

namespace corvane {

using Json = nlohmann::ordered_json;

// Seconds since the Unix epoch, now.
double epoch_now();

struct CommandResult {
  std::string command;
  int exit_code = -1;
  std::string stdout_text;  // "stdout" in dictionaries and JSON
  std::string stderr_text;  // "stderr" in dictionaries and JSON
  double duration = 0.0;
  std::string host;
  double started_at = epoch_now();

  bool ok() const noexcept { return exit_code == 0; }
  explicit operator bool() const noexcept { return ok(); }
  // stdout without surrounding white space.
  std::string text() const;
  Json as_dict() const;
  // "$ uname -a  [ok, 0.31s]"
  std::string str() const;
  std::string repr() const;
};

struct TransferResult {
  std::string source;
  std::string dest;
  std::string direction;  // "push" or "pull"
  std::string protocol;   // "sftp", "scp", "ftp", ...
  std::int64_t size_bytes = 0;
  double duration = 0.0;
  std::int64_t files = 1;

  double speed_bps() const noexcept;
  std::string human_size() const;
  std::string human_speed() const;
  Json as_dict() const;
  // "Uploaded a.bin -> /tmp/a.bin  (1.5MB in 0.80s, 1.9MB/s)"
  std::string str() const;
  std::string repr() const;
};

struct ShellResult {
  std::string output;
  std::optional<std::string> matched;
  bool timed_out = false;
  double duration = 0.0;

  explicit operator bool() const noexcept { return !timed_out; }
  // "<ShellResult matched='$ ' timed_out=False dur=0.12s>"
  std::string str() const;
  std::string repr() const { return str(); }
};

std::ostream& operator<<(std::ostream& os, const CommandResult& r);
std::ostream& operator<<(std::ostream& os, const TransferResult& r);
std::ostream& operator<<(std::ostream& os, const ShellResult& r);

// The value of an operation that returns nothing.
using Unit = std::monostate;

// ---- debug forms of arbitrary values (used by OperationResult) -------------

template <class T>
concept HasRepr = requires(const T& t) {
  { t.repr() } -> std::convertible_to<std::string>;
};

inline std::string debug_form(const std::string& s) { return quoted(s); }
inline std::string debug_form(const char* s) { return quoted(s); }
inline std::string debug_form(bool b) { return std::string(repr_bool(b)); }
inline std::string debug_form(Unit) { return std::string(ABSENT); }
inline std::string debug_form(double d) { return repr_float(d); }
template <std::integral T>
  requires(!std::same_as<T, bool>)
std::string debug_form(T v) {
  return std::to_string(v);
}
template <HasRepr T>
std::string debug_form(const T& v) {
  return v.repr();
}
// Declared before any definition so that containers nest in any order
// (an optional of a vector, a vector of optionals...): std types bring no
// argument-dependent lookup into this namespace.
template <class T>
std::string debug_form(const T* p);
template <class T>
std::string debug_form(const std::optional<T>& v);
template <class T>
std::string debug_form(const std::vector<T>& v);
template <class K, class V>
std::string debug_form(const std::map<K, V>& m);

template <class T>
std::string debug_form(const T* p) {
  return p ? debug_form(*p) : std::string(ABSENT);
}
template <class T>
std::string debug_form(const std::optional<T>& v) {
  return v ? debug_form(*v) : std::string(ABSENT);
}
template <class T>
std::string debug_form(const std::vector<T>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += debug_form(v[i]);
  }
  return out + "]";
}
template <class K, class V>
std::string debug_form(const std::map<K, V>& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += debug_form(k) + ": " + debug_form(v);
  }
  return out + "}";
}

// Safe-mode wrapper around an operation's outcome. In raise mode operations
// throw instead, so a raise-mode caller can write h.run("ls")->stdout_text.
template <class T>
struct OperationResult {
  bool success = false;
  std::string action;
  std::optional<T> value;
  std::exception_ptr error;

  static OperationResult ok(std::string action, T v) {
    return {true, std::move(action), std::move(v), nullptr};
  }
  static OperationResult failed(std::string action, std::exception_ptr e) {
    return {false, std::move(action), std::nullopt, std::move(e)};
  }

  explicit operator bool() const noexcept { return success; }

  // The value on success; the held error (or "{action} failed") otherwise.
  T& unwrap() & {
    check();
    return *value;
  }
  const T& unwrap() const& {
    check();
    return *value;
  }
  T unwrap() && {
    check();
    return std::move(*value);
  }
  T& operator*() & { return unwrap(); }
  const T& operator*() const& { return unwrap(); }
  // By value on a temporary, so `for (auto& e : *h.listdir("/"))` is safe.
  T operator*() && {
    check();
    return std::move(*value);
  }
  T* operator->() { return &unwrap(); }
  const T* operator->() const { return &unwrap(); }

  // The captured error's message, empty on success.
  std::string error_message() const { return error ? corvane::error_message(error) : std::string(); }

  // "<OperationResult run ok value=...>" / "<OperationResult run error=...>"
  std::string str() const {
    if (success) return "<OperationResult " + action + " ok value=" + debug_form(value) + ">";
    return "<OperationResult " + action + " error=" +
           (error ? error_repr(error) : std::string(ABSENT)) + ">";
  }
  std::string repr() const { return str(); }

 private:
  void check() const {
    if (success && value) return;
    if (error) std::rethrow_exception(error);
    throw std::runtime_error(action + " failed");
  }
};

// The safe-mode rule every handler shares: not safe, errors propagate; safe,
// any error comes back as a failed result after `report` was given
// "{action} failed: {message}".
template <class F, class Report>
auto run_guarded(const std::string& action, bool safe, F&& operation, Report&& report)
    -> OperationResult<std::invoke_result_t<F>> {
  using T = std::invoke_result_t<F>;
  if (!safe) return OperationResult<T>::ok(action, operation());
  try {
    return OperationResult<T>::ok(action, operation());
  } catch (...) {
    auto error = std::current_exception();
    report(action + " failed: " + error_message(error));
    return OperationResult<T>::failed(action, error);
  }
}

template <class T>
std::ostream& operator<<(std::ostream& os, const OperationResult<T>& r) {
  return os << r.str();
}

}  // namespace corvane
