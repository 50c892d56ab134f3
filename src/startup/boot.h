#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "bundle_manager/active_bundle.h"
#include "bundle_manager/ota_update.h"
#include "shell/app_handle.h"
#include "startup/status.h"

namespace morvane::startup {

// The work a boot delegates; tests put fakes in its place.
struct BootSteps {
  std::function<std::expected<bundle_manager::Bundle, std::string>(
      std::string_view app_version, const bundle_manager::ProgressCallback& on_progress)>
      ensure_bundle;
  std::function<std::expected<void, std::string>(const bundle_manager::Bundle& bundle)>
      start_server;
  std::function<void(const bundle_manager::Bundle& bundle)> prune_inactive;
};

// The update, the engine server and pruning as the product runs them.
BootSteps real_boot_steps();

// Starts a boot on a background thread unless one is running; returns at once either way.
void spawn_boot(shell::AppHandle app, BootSteps steps);

// Whether a boot thread is running.
bool booting();

// Obtains a bundle, starts its engine and points the main window at it, publishing each step.
std::expected<void, std::string> boot(const shell::AppHandle& app, const BootSteps& steps);

// How one update report reads on the launcher page.
struct ProgressStatus {
  Phase phase;
  std::string message;
  std::optional<double> progress;

  bool operator==(const ProgressStatus&) const = default;
};
ProgressStatus progress_status(const bundle_manager::OtaProgress& report);

}  // namespace morvane::startup
