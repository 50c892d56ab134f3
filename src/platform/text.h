#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace morvane::platform {

bool is_valid_utf8(std::string_view bytes);

// Replaces every maximal invalid UTF-8 subsequence with one U+FFFD, as WHATWG decoders do.
std::string lossy_utf8(std::string_view bytes);

// A path as users see it in messages, logs and JSON.
std::string path_text(const std::filesystem::path& path);

}  // namespace morvane::platform
