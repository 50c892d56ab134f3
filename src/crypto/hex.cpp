#include "crypto/hex.h"

#include <fmt/format.h>

#include <cstdint>

#include "platform/text.h"

namespace morvane::crypto {
namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The whole UTF-8 character that starts at `at` (one byte when the text is not valid there),
// so that a stray "é" is named as itself rather than as half of it.
std::string_view character_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<std::uint8_t>(text[at]);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  const auto candidate = text.substr(at, length);
  return platform::is_valid_utf8(candidate) ? candidate : text.substr(at, 1);
}

// The character in single quotes, with quotes, backslashes and control characters escaped.
std::string quoted_character(std::string_view character) {
  if (character.size() > 1) return fmt::format("'{}'", platform::lossy_utf8(character));
  const char c = character.front();
  switch (c) {
    case '\'':
      return R"('\'')";
    case '\\':
      return R"('\\')";
    case '\n':
      return R"('\n')";
    case '\r':
      return R"('\r')";
    case '\t':
      return R"('\t')";
    case '\0':
      return R"('\0')";
    default:
      break;
  }
  const auto byte = static_cast<std::uint8_t>(c);
  if (byte < 0x20 || byte >= 0x7F) return fmt::format("'\\u{{{:x}}}'", byte);
  return fmt::format("'{}'", c);
}

}  // namespace

std::string hex_encode(std::span<const std::byte> bytes) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto value = std::to_integer<unsigned>(bytes[i]);
    text[2 * i] = kDigits[value >> 4];
    text[2 * i + 1] = kDigits[value & 0xF];
  }
  return text;
}

std::expected<std::vector<std::byte>, std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected("Odd number of digits");
  std::vector<std::byte> bytes(text.size() / 2);
  for (std::size_t at = 0; at < text.size(); ++at) {
    const int value = digit_value(text[at]);
    if (value < 0) {
      return std::unexpected(fmt::format("Invalid character {} at position {}",
                                         quoted_character(character_at(text, at)), at));
    }
    auto& byte = bytes[at / 2];
    byte = (byte << 4) | static_cast<std::byte>(value);
  }
  return bytes;
}

}  // namespace morvane::crypto
