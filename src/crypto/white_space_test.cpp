/*
 * Table-driven check of trim_white_space: each case pairs an input with the expected view, and the
 * loop reports any mismatch under the case's name.
 */
#include "crypto/white_space.h"

#include <gtest/gtest.h>

#include <vector>

namespace morvane::crypto {
namespace {

TEST(WhiteSpaceTest, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view expected;
  };
  // Cases cover empty input, input that is all white space, every non-ASCII white-space encoding,
  // look-alikes that must stay, and stray continuation bytes. The partial-sequence literal is
  // split because a hex escape consumes every following hex digit, so "\x80ab" would be read as
  // one escape.
  const std::vector<Case> cases = {
      {"nothing to trim", "ab", "ab"},
      {"empty", "", ""},
      {"only white space", " \t\n\r\v\f", ""},
      {"ascii around", " \tab\r\n", "ab"},
      {"inner space kept", " a b ", "a b"},
      {"next line", "\u0085ab\u0085", "ab"},
      {"no-break space", "\u00A0ab\u00A0", "ab"},
      {"ogham space mark", "\u1680ab", "ab"},
      {"en quad to hair space", "\u2000\u2005\u200Aab\u2009", "ab"},
      {"line and paragraph separators", "\u2028ab\u2029", "ab"},
      {"narrow no-break and math space", "\u202Fab\u205F", "ab"},
      {"ideographic space", "\u3000ab\u3000", "ab"},
      {"mixed run", " \u3000\n\u00A0ab \u2029", "ab"},
      // Look-alikes that are not white space stay.
      {"zero width space", "\u200Bab\u200B", "\u200Bab\u200B"},
      {"byte order mark", "\uFEFFab", "\uFEFFab"},
      {"word joiner", "ab\u2060", "ab\u2060"},
      // A lone trail byte of a white-space encoding must not be taken for one.
      {"partial sequence",
       "\x80\x80"
       "ab"
       "\x80",
       "\x80\x80"
       "ab"
       "\x80"},
  };
  // SCOPED_TRACE labels any failing comparison with the case name, so one loop still shows which
  // of the cases broke.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_white_space(c.text), c.expected);
  }
}

}  // namespace
}  // namespace morvane::crypto
