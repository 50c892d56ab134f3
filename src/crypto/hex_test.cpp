/*
 * Tests the hex codec: encoding writes two lower-case digits per byte, decoding accepts either
 * case, and each malformed input yields one exact error text naming the fault.
 */
#include "crypto/hex.h"

#include <gtest/gtest.h>

#include <vector>

namespace morvane::crypto {
namespace {

// Builds a byte vector from integer literals so expected results read as plain numbers.
std::vector<std::byte> bytes(std::initializer_list<unsigned> values) {
  std::vector<std::byte> out;
  for (const auto value : values) out.push_back(static_cast<std::byte>(value));
  return out;
}

TEST(HexTest, EncodesLowerCase) {
  EXPECT_EQ(hex_encode(bytes({0x00, 0x0f, 0xa5, 0xff})), "000fa5ff");
  EXPECT_EQ(hex_encode({}), "");
}

TEST(HexTest, DecodesEitherCase) {
  struct Case {
    std::string_view text;
    std::vector<std::byte> expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"00ff", bytes({0x00, 0xff})},
      {"ABcd", bytes({0xab, 0xcd})},
      {"0123456789abcdefABCDEF",
       bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xab, 0xcd, 0xef})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto decoded = hex_decode(c.text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, c.expected);
  }
}

// Error positions are byte offsets into the input. A character outside printable ASCII is shown
// escaped, and a valid multi-byte UTF-8 character is quoted whole. A lone 0xFF, which is not valid
// UTF-8 by itself, is escaped as a single byte.
TEST(HexTest, NamesTheFault) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"abc", "Odd number of digits"},
      {"g0", "Invalid character 'g' at position 0"},
      {"00x1", "Invalid character 'x' at position 2"},
      {"0 ", "Invalid character ' ' at position 1"},
      // The length is checked before the digits.
      {"zzz", "Odd number of digits"},
      {"0\n", R"(Invalid character '\n' at position 1)"},
      {"0'", R"(Invalid character '\'' at position 1)"},
      {"0\\", R"(Invalid character '\\' at position 1)"},
      {std::string_view("0\x01", 2), R"(Invalid character '\u{1}' at position 1)"},
      {std::string_view("\x7f"
                        "0",
                        2),
       R"(Invalid character '\u{7f}' at position 0)"},
      // A character beyond ASCII is named whole; the position counts bytes.
      {"00\xC3\xA9", "Invalid character '\xC3\xA9' at position 2"},
      {"0\xFF", R"(Invalid character '\u{ff}' at position 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto decoded = hex_decode(c.text);
    // ASSERT stops this case before error() could be read from a successful result.
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.error);
  }
}

}  // namespace
}  // namespace morvane::crypto
