#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace morvane::bundle_manager {

// Replaces `path` with a file holding `bytes` so that readers, and the file after a crash or a
// power cut, show either the old content or the new, never a mix: the bytes go to a temporary
// file in the same directory, reach the disk, and the file is renamed over `path`. The error is
// the system error text.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes);

}  // namespace morvane::bundle_manager
