#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace morvane::api_bridge {

// The Node.js executable beside the launcher's own executable, or the bare name `node` (found
// through PATH at spawn time) when there is none.
std::filesystem::path locate_node();
// The same rule for a launcher at `own_executable`.
std::filesystem::path locate_node_beside(const std::filesystem::path& own_executable);

// True when `node` sits in the executable folder of an application package
// (`*.app/Contents/MacOS/`); the names are compared exactly.
bool is_inside_app_package(const std::filesystem::path& node);

// The executable to spawn: `node` itself, or, when it lies inside an application package, a copy
// in the data directory's `runtime` folder, refreshed whenever the sizes differ.
std::expected<std::filesystem::path, std::string> node_for_spawn(const std::filesystem::path& node);

// The engine's PATH: the folder holding `node` first, then the launcher's own PATH.
std::string server_path(const std::filesystem::path& node);

}  // namespace morvane::api_bridge
