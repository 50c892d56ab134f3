#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::bundle_manager {

inline constexpr std::string_view kLogTarget = "morvane_desktop_lib::bundle_manager";

// An installed engine bundle: `server.js` directly inside `path` is the engine's entry file.
struct Bundle {
  std::string version;
  std::filesystem::path path;

  bool operator==(const Bundle&) const = default;
};

// The per-user data directory; creates nothing.
std::expected<std::filesystem::path, std::string> morvane_data_dir();

}  // namespace morvane::bundle_manager
