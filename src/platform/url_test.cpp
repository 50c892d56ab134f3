/*
 * parse_url lowercases the scheme, adds the missing root path, and rejects a port above 65535 or
 * text without a scheme.
 */
#include "platform/url.h"

#include <gtest/gtest.h>

namespace morvane::platform {
namespace {

TEST(ParseUrlTest, NormalisesValidAndRejectsBrokenUrls) {
  EXPECT_EQ(parse_url("http://127.0.0.1:47147/"), "http://127.0.0.1:47147/");
  EXPECT_EQ(parse_url("HTTP://127.0.0.1:47147"), "http://127.0.0.1:47147/");
  EXPECT_FALSE(parse_url("http://127.0.0.1:99999/").has_value());
  EXPECT_FALSE(parse_url("not a url").has_value());
}

}  // namespace
}  // namespace morvane::platform
