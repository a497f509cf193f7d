// Wraps PCRE2 with 8-bit code units: the constructor compiles the pattern once, allowing UTF and
// invalid UTF in subjects, and tries JIT; search() reports only whether the pattern occurs. The
// compiled code sits behind a shared_ptr, so copies of a Regex share it and it is freed once.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "corvane/regex.hpp"

#include <pcre2.h>

#include <stdexcept>

namespace corvane {

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() {
    if (code) pcre2_code_free(code);
  }
};

namespace {
// One pair is enough to tell whether the pattern was found.
struct MatchData {
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  ~MatchData() { pcre2_match_data_free(data); }
};
}  // namespace

Regex::Regex(const std::string& pattern) : pattern_(pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto code = std::make_shared<Code>();
  code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                             PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  // A compile failure throws with PCRE2's message and the offset where it stopped.
  if (!code->code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::invalid_argument("Invalid regular expression '" + pattern + "': " +
                                reinterpret_cast<const char*>(message) + " at position " +
                                std::to_string(offset));
  }
  pcre2_jit_compile(code->code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter
  code_ = std::move(code);
}

bool Regex::search(std::string_view text) const {
  // thread_local gives each thread its own match block, so concurrent searches never share one.
  thread_local MatchData match;
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                       match.data, nullptr);
  // A negative code means no match or a matching error, and both read as false; 0 still means a
  // match.
  return rc >= 0;
}

}  // namespace corvane
