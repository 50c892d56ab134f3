#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace morvane::bundle_manager {

// Unpacks the ZIP archive held in `archive` into `dest`, which is emptied first. Only plain
// files and directories are written, all below `dest`: an entry whose name has a `..`
// component or leads elsewhere is refused ("zip slip rejected: {name}"). Permission bits are
// not restored and symbolic links become files holding the link text. Stored and Deflate
// entries only. The first failing entry ends the extraction; what was written stays.
std::expected<void, std::string> extract_zip_secure(std::span<const std::byte> archive,
                                                    const std::filesystem::path& dest);
std::expected<void, std::string> extract_zip_secure(std::string_view archive,
                                                    const std::filesystem::path& dest);

}  // namespace morvane::bundle_manager
