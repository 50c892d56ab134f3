/*
 * Tests log_tail on files in a temporary folder: each case gives raw content and the expected
 * tail, and the test builds the full expected text, either the tail with a full-log pointer or the
 * no-output pointer.
 */
#include "api_bridge/log_tail.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "support/temp_dir.h"

namespace morvane::api_bridge {
namespace {

// Builds "line first" through "line last", each followed by `ending`; numbered_lines(1, 3) gives
// three lines each ending in a line feed.
std::string numbered_lines(int first, int last, const char* ending = "\n") {
  std::string text;
  for (int i = first; i <= last; ++i) text += "line " + std::to_string(i) + ending;
  return text;
}

// The same lines joined, without the final line feed.
std::string joined_lines(int first, int last) {
  std::string text = numbered_lines(first, last);
  // Drops exactly one character, the final line feed, because the default ending is used.
  text.pop_back();
  return text;
}

TEST(LogTailTest, KeepsTheLastTwelveLinesOrPointsAtTheLog) {
  struct Case {
    const char* what;
    std::string content;
    std::string tail;  // empty: the "no server output" text
  };
  const auto cases = std::to_array<Case>({
      {"empty log", "", ""},
      {"blank and white-space-only lines", "\n   \n\t\r\n \n", ""},
      {"no-break spaces are white space too", "\u00a0\u3000\n\u2003\n", ""},
      {"three lines", "first\nsecond\nthird\n", "first\nsecond\nthird"},
      {"last line without a line feed", "first\nsecond", "first\nsecond"},
      {"forty lines", numbered_lines(1, 40), joined_lines(29, 40)},
      {"carriage returns before line feeds", numbered_lines(1, 3, "\r\n"), joined_lines(1, 3)},
      {"a lone carriage return is text", "half\rline\n", "half\rline"},
      {"blank lines after the only text are kept", "text\n" + std::string(11, '\n'),
       "text" + std::string(11, '\n')},
      {"blank lines inside count as lines", "old\n" + numbered_lines(1, 6) + "\n\n\n\n\n\nend\n",
       numbered_lines(2, 6) + "\n\n\n\n\n\nend"},
      {"invalid UTF-8 in an early line", "bad \xff byte\n" + numbered_lines(1, 20), ""},
      {"a cut multi-byte character at the end", "fine\n\xe2\x82", ""},
      {"valid multi-byte text", "d\u00e9j\u00e0 vu \u2192 ok\n", "d\u00e9j\u00e0 vu \u2192 ok"},
  });
  testing::TempDir dir;
  const auto log = dir.path() / "server.log";
  for (const auto& c : cases) {
    // The same file is rewritten for each case, so each case sees only its own content.
    testing::write_file(log, c.content);
    const std::string expected = c.tail.empty() ? "(no server output; see " + log.string() + ")"
                                                : c.tail + "\n\n(full log: " + log.string() + ")";
    EXPECT_EQ(log_tail(log), expected) << c.what;
  }
}

TEST(LogTailTest, AMissingLogCountsAsNoOutput) {
  testing::TempDir dir;
  const auto log = dir.path() / "logs" / "server.log";
  EXPECT_EQ(log_tail(log), "(no server output; see " + log.string() + ")");
}

// A file name holding \xff is not UTF-8, so the pointer shows U+FFFD in its place while the file
// itself is still read.
TEST(LogTailTest, ShowsAnUndecodablePathWithReplacementCharacters) {
  testing::TempDir dir;
  const auto log = dir.path() / "l\xffg";
  testing::write_file(log, "output\n");
  EXPECT_EQ(log_tail(log), "output\n\n(full log: " + dir.path().string() + "/l\uFFFDg)");
}

}  // namespace
}  // namespace morvane::api_bridge
