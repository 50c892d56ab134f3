#pragma once

#include <filesystem>
#include <string_view>

namespace shell::tools {

// The MIME type a web page expects for a file, from its extension (case-insensitive);
// "application/octet-stream" when the extension is unknown.
std::string_view mime_type_for(const std::filesystem::path& file);

}  // namespace shell::tools
