#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/app_handle.h"

namespace morvane::windows {

inline constexpr std::string_view kMainLabel = "main";

// The settings the main window is made with.
shell::WindowSettings main_window_settings(std::string url);

// Opens the main window on `url` unless it is open already, in which case nothing changes.
std::expected<void, std::string> open_main_window(const shell::AppHandle& app, std::string url);

// Points the main window at `url`; returns once the request is posted, not when it loads.
std::expected<void, std::string> navigate_main_window(const shell::AppHandle& app, std::string url);

}  // namespace morvane::windows
