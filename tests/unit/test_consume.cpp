// The line-stream consumer over an in-memory line source.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "corvane/stream.hpp"

using namespace corvane;

namespace {
// Serves its lines in order. asked counts every call to next, including the one that reports the
// end, and after stop every call returns nullopt.
class ListSource : public LineSource {
 public:
  explicit ListSource(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  std::optional<std::string> next() override {
    ++asked;
    if (stopped || pos_ == lines_.size()) return std::nullopt;
    return lines_[pos_++];
  }
  void stop() override { stopped = true; }
  int asked = 0;
  bool stopped = false;

 private:
  std::vector<std::string> lines_;
  std::size_t pos_ = 0;
};

// Reads the whole file in binary mode, so bytes stay exactly as written.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

TEST(ConsumeLines, CleansCountsSavesAndStopsAtTheFirstMatch) {
  // The process id in the path keeps concurrent runs apart.
  std::string path = "/tmp/corvane-consume-" + std::to_string(::getpid());
  // Escapes and the trailing CR are cleaned from the first line. The empty line still counts.
  // "after" must never be read, since the match comes first.
  ListSource src({"\x1b[1mboot\x1b[0m\r", "", "caf\u00e9 login: ", "after"});
  std::vector<std::string> seen;
  auto sum = consume_lines(src, {.on_line = [&](const std::string& l) { seen.push_back(l); },
                                 .match = "login:",
                                 .stop_on_match = true,
                                 .save_to = path,
                                 .append = false,
                                 .encoding = "latin-1"});
  EXPECT_EQ(seen, (std::vector<std::string>{"boot", "", "caf\u00e9 login: "}));
  EXPECT_EQ(sum.lines, 3);  // the empty line counts
  EXPECT_EQ(src.asked, 3) << "nothing is taken after the match";
  EXPECT_TRUE(src.stopped);
  // In latin-1, é is written as the single byte 0xe9, and each line ends with \n.
  EXPECT_EQ(slurp(path), "boot\n\ncaf\xe9 login: \n");  // written in the asked encoding
  EXPECT_EQ(sum.repr(), "StreamSummary(lines=3, matches=['caf\u00e9 login: '], matched=True, saved_to='" + path +
                            "', exit_status=None, reason='match')");
  std::remove(path.c_str());
}

TEST(ConsumeLines, ErrorsStopTheSource) {
  ListSource bad_pattern({"a"});
  // "[z-a]" is an inverted range. The pattern fails before the first next, yet the source is still
  // stopped.
  EXPECT_THROW(consume_lines(bad_pattern, {.match = "[z-a]"}), std::invalid_argument);
  EXPECT_EQ(bad_pattern.asked, 0) << "an invalid pattern fails before any line is asked for";
  EXPECT_TRUE(bad_pattern.stopped);

  ListSource throwing({"a", "b"});
  // An exception thrown from on_line propagates out of consume_lines, and the source is stopped
  // first.
  EXPECT_THROW(consume_lines(throwing, {.on_line = [](const std::string&) { throw std::runtime_error("x"); }}),
               std::runtime_error);
  EXPECT_TRUE(throwing.stopped);

  ListSource raw({"\x1b[31mred\r"});
  // With clean = false the match sees the raw escape bytes. A Regex object stands in for the
  // pattern text, and without save_to, saved_to stays empty.
  auto sum = consume_lines(raw, {.on_match = [](const std::string&) {}, .match = Regex("\\x1b\\[31m"), .clean = false});
  EXPECT_TRUE(sum.matched);
  EXPECT_EQ(sum.saved_to, std::nullopt);
}

namespace {
// Lines that arrive in batches: within a batch the next line is ready at once.
class BatchSource : public LineSource {
 public:
  explicit BatchSource(std::vector<std::vector<std::string>> batches) : batches_(std::move(batches)) {}
  std::optional<std::string> next() override {
    // Skips exhausted batches, including empty ones, before handing out the next line.
    while (b_ < batches_.size() && i_ == batches_[b_].size()) {
      ++b_;
      i_ = 0;
    }
    if (b_ == batches_.size()) return std::nullopt;
    return batches_[b_][i_++];
  }
  // True only while the current batch still has lines. This lets the consumer see that a batch has
  // ended.
  bool line_ready() const override { return b_ < batches_.size() && i_ < batches_[b_].size(); }
  void stop() override {}

 private:
  std::vector<std::vector<std::string>> batches_;
  std::size_t b_ = 0, i_ = 0;
};
}  // namespace

TEST(ConsumeLines, OutputIsFlushedWhenEachBatchIsDrained) {
  std::string path = "/tmp/corvane-consume-batches-" + std::to_string(::getpid());
  std::vector<std::string> flushed_at;  // the last line handed out at each flush
  std::vector<std::string> file_at_flush;
  std::string last;
  BatchSource source({{"a", "b", "c"}, {"d"}, {"e", "f"}});
  // on_drained fires whenever no further line is ready after one has been handed out, and once
  // more at the end.
  auto sum = consume_lines(source, {.on_line = [&](const std::string& l) { last = l; },
                                    .save_to = path,
                                    .append = false,
                                    .on_drained = [&] {
                                      flushed_at.push_back(last);
                                      file_at_flush.push_back(slurp(path));
                                    }});
  EXPECT_EQ(sum.lines, 6);
  // Once per batch, plus once at the end.
  EXPECT_EQ(flushed_at, (std::vector<std::string>{"c", "d", "f", "f"}));
  // By the first flush the file already holds the whole first batch, so the saved output is
  // written out before on_drained runs.
  EXPECT_EQ(file_at_flush[0], "a\nb\nc\n");
  EXPECT_EQ(file_at_flush[1], "a\nb\nc\nd\n");
  std::remove(path.c_str());
}
