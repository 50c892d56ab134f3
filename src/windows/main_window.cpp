/*
 * Builds the fixed settings for the window labelled main, then opens or redirects that window
 * through the app handle and turns shell errors into prefixed messages. Both functions look the
 * window up by label, so opening does nothing once the window exists, and navigating fails until
 * it does.
 */
#include "windows/main_window.h"

#include "morvane/config.h"

namespace morvane::windows {

shell::WindowSettings main_window_settings(std::string url) {
  return {
      .label = std::string(kMainLabel),
      .title = std::string(config::kAppName),
      .url = std::move(url),
      .width = 1280,
      .height = 840,
      .min_width = 960,
      .min_height = 640,
      .resizable = true,
      .decorations = true,
      .centered = true,
  };
}

std::expected<void, std::string> open_main_window(const shell::AppHandle& app, std::string url) {
  if (app.get_window(kMainLabel)) return {};
  if (auto created = app.create_window(main_window_settings(std::move(url))); !created) {
    return std::unexpected("create main window: " + created.error());
  }
  return {};
}

std::expected<void, std::string> navigate_main_window(const shell::AppHandle& app,
                                                      std::string url) {
  const auto window = app.get_window(kMainLabel);
  // A closed window is reported as an error rather than reopened.
  if (!window) return std::unexpected("main window is not open");
  if (auto loaded = window->load_url(std::move(url)); !loaded) {
    return std::unexpected("navigate main window: " + loaded.error());
  }
  return {};
}

}  // namespace morvane::windows
