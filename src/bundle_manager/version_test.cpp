/*
 * Table tests for parts and version_lt. They cover how suffixes, empty and non-digit pieces and
 * 64-bit overflow collapse to zeros, and how that shapes the ordering.
 */
#include "bundle_manager/version.h"

#include <gtest/gtest.h>

#include <vector>

namespace morvane::bundle_manager {
namespace {

TEST(VersionTest, Parts) {
  struct Case {
    std::string_view text;
    std::vector<std::uint64_t> expected;
  };
  // Some rows are less obvious. "-1.2" is cut at its first '-', which leaves an empty string and
  // so {0}. "1.+2" keeps only "1." and therefore ends in an empty piece. " 1.2" fails the digit
  // check on its leading space.
  const std::vector<Case> cases = {
      {"1.2.3", {1, 2, 3}},
      {"", {0}},
      {"1..2", {1, 0, 2}},
      {"1.2.", {1, 2, 0}},
      {"007.0010", {7, 10}},
      {"1.2.3-beta.1", {1, 2, 3}},
      {"1.2.3+build.7", {1, 2, 3}},
      {"1.2+build-7", {1, 2}},
      {"1.2-rc+build", {1, 2}},
      {"-1.2", {0}},
      {"1.x.3", {1, 0, 3}},
      {" 1.2", {0, 2}},
      {"1.+2", {1, 0}},
      {"18446744073709551615", {18446744073709551615ULL}},
      {"18446744073709551616", {0}},
      {"1.99999999999999999999", {1, 0}},
      {"\xD9\xA3.1", {0, 1}},  // a non-ASCII digit is no digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parts(c.text), c.expected);
  }
}

TEST(VersionTest, LowerThan) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool lower;
  };
  // "1.99999999999999999999" sorts below "1.1" because its overflowing second piece counts as 0.
  // "0.9" is lower than "1.0.0-rc.1" because the suffix is dropped before comparing.
  const std::vector<Case> cases = {
      {"1.2.3", "1.2.4", true},
      {"1.2.4", "1.2.3", false},
      {"1.2.3", "1.2.3", false},
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},
      {"1.9.0", "1.10.0", true},
      {"1.10.0", "1.9.0", false},
      {"2.0.0-beta", "2.0.0", false},
      {"2.0.0", "2.0.0-beta", false},
      {"1.9.9+build.5", "2.0", true},
      {"1.x", "1.1", true},
      {"abc", "0", false},
      {"", "0.0.1", true},
      {"1.99999999999999999999", "1.1", true},
      {"1.0.0.1", "1", false},
      {"1", "1.0.0.1", true},
      {"0.9", "1.0.0-rc.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " < " + std::string(c.b));
    EXPECT_EQ(version_lt(c.a, c.b), c.lower);
  }
}

}  // namespace
}  // namespace morvane::bundle_manager
