#pragma once

#include <filesystem>
#include <string>

namespace morvane::api_bridge {

inline constexpr std::size_t kLogTailLines = 12;

// The last lines of the engine's log, ready to follow an error sentence, or a pointer to the
// log when it holds nothing readable. Never fails.
std::string log_tail(const std::filesystem::path& path);

}  // namespace morvane::api_bridge
