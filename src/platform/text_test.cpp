/*
 * Checks lossy_utf8 against valid and broken byte sequences and that is_valid_utf8 agrees with it.
 * Also checks path_text on a path with an invalid byte, and the os_error_text form.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/os_error.h"

namespace morvane::platform {
namespace {

TEST(LossyUtf8Test, ReplacesEachMaximalInvalidSubsequenceOnce) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string_view name;
    std::string input;
    std::string expected;
  };
  // A truncated but otherwise well-formed prefix becomes one r. In the overlong, surrogate and
  // above-range cases the sequence is refused at its first or second byte, so each byte becomes
  // its own r.
  const std::vector<Case> cases = {
      {"ascii", "plain/path", "plain/path"},
      {"valid multi-byte", "caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80"},
      {"lone continuation byte", "a\x80z", "a" + r + "z"},
      {"truncated sequence is one replacement", "a\xE2\x82z", "a" + r + "z"},
      {"truncated at end", "a\xF0\x9F\x98", "a" + r},
      {"overlong encoding", "\xC0\xAF", r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"invalid lead byte", "\xFF", r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lossy_utf8(c.input), c.expected);
    // Valid exactly when no replacement happened, that is when output equals input.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
  }
}

TEST(LossyUtf8Test, PathTextReplacesInvalidBytes) {
  EXPECT_EQ(path_text("/tmp/bad\xFFname"), "/tmp/bad\xEF\xBF\xBDname");
}

TEST(OsErrorTextTest, DescriptionThenNumber) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::permission_denied)),
            "Permission denied (os error 13)");
}

}  // namespace
}  // namespace morvane::platform
