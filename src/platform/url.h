#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace morvane::platform {

// Parses an absolute URL and returns its normalised text, or the parser's error.
std::expected<std::string, std::string> parse_url(std::string_view text);

}  // namespace morvane::platform
