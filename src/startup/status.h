#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_handle.h"

namespace morvane::startup {

inline constexpr std::string_view kLogTarget = "morvane_desktop_lib::startup";
inline constexpr std::string_view kStatusEvent = "launcher://status";

enum class Phase { Checking, Downloading, Installing, Starting, Ready, Error };

std::string_view phase_name(Phase phase);

// What the launcher page shows. `seq` orders snapshots, since a pushed event and the answer to
// `launcher_status` may reach the page in either order.
struct LauncherStatus {
  std::uint64_t seq = 0;
  Phase phase = Phase::Checking;
  std::string message;
  std::optional<double> progress;
  std::optional<std::string> detail;

  bool operator==(const LauncherStatus&) const = default;
};

// Keys in field order; absent or non-finite progress and absent detail are null.
shell::Json to_json(const LauncherStatus& status);

// Replaces the current status, numbers it, and pushes it to every page.
void publish(const shell::AppHandle& app, Phase phase, std::string message,
             std::optional<double> progress, std::optional<std::string> detail);

// A copy of the current status.
LauncherStatus launcher_status();

}  // namespace morvane::startup
