#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What a person does at the desktop, for the end-to-end tests: look at the screen, click, close
// a window. Everything goes through the X server named by `display` (":N").
namespace morvane::e2e {

// The top-level window that process `pid` maps, once it is there.
std::optional<unsigned long> find_window(const std::string& display, pid_t pid);

// Asks the window to close the way a window manager's close button does (WM_DELETE_WINDOW).
void request_close(const std::string& display, unsigned long window);

// A PNG of the whole screen.
void screenshot(const std::string& display, const std::filesystem::path& png);

// Centre of the first solid block of `rgb` pixels at least `min_width` by `min_height` on the
// screenshot, e.g. a button of that colour.
std::optional<std::pair<int, int>> find_solid_block(const std::filesystem::path& png, unsigned rgb,
                                                    int min_width, int min_height);

// A real pointer click at screen coordinates.
void click(const std::string& display, int x, int y);

// Runs a command to completion; its exit status.
int run_command(const std::vector<std::string>& argv,
                const std::vector<std::string>& extra_environment = {},
                const std::filesystem::path& output = "/dev/null");

}  // namespace morvane::e2e
