/*
 * The target name that api_bridge log lines are tagged with.
 */
#pragma once

#include <string_view>

namespace morvane::api_bridge {

inline constexpr std::string_view kLogTarget = "morvane_desktop_lib::api_bridge";

}  // namespace morvane::api_bridge
