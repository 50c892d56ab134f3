#include "api_bridge/log_tail.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "platform/text.h"

namespace morvane::api_bridge {
namespace {

// The whole file, or empty when it cannot be read or is not UTF-8 throughout: a log that lies
// about its encoding in one place is not trusted in any.
std::string read_utf8(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad() || !platform::is_valid_utf8(bytes)) return {};
  return bytes;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// True when every character is white space in the Unicode sense (a line of no-break spaces
// says nothing either). `text` is valid UTF-8.
bool is_blank(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
      c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    }
    if (!is_unicode_space(c)) return false;
    at += length;
  }
  return true;
}

}  // namespace

std::string log_tail(const std::filesystem::path& path) {
  const std::string text = read_utf8(path);
  const auto lines = split_lines(text);
  const auto first = lines.size() > kLogTailLines ? lines.size() - kLogTailLines : 0;
  std::string tail;
  for (auto i = first; i < lines.size(); ++i) {
    if (i > first) tail += '\n';
    tail += lines[i];
  }
  if (is_blank(tail)) return fmt::format("(no server output; see {})", platform::path_text(path));
  return fmt::format("{}\n\n(full log: {})", tail, platform::path_text(path));
}

}  // namespace morvane::api_bridge
