#pragma once

#include <filesystem>
#include <optional>

namespace morvane::platform {

// The per-user directories. Each is empty when no absolute home directory can be found.
std::optional<std::filesystem::path> home_dir();
// $XDG_DATA_HOME when absolute, else ~/.local/share.
std::optional<std::filesystem::path> user_data_dir();
// $XDG_STATE_HOME when absolute, else ~/.local/state.
std::optional<std::filesystem::path> user_state_dir();

}  // namespace morvane::platform
