/*
 * Runs the launch sequence. spawn_boot starts at most one boot thread, guarded by BOOTING. boot
 * calls ensure_bundle, start_server and prune_inactive in that order, then points the main window
 * at the local engine URL. Each step publishes a status, and update reports pass through
 * progress_status first. Any error ends the sequence; boot_thread logs it and publishes it as the
 * Error phase.
 */
#include "startup/boot.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <variant>

#include "api_bridge/port.h"
#include "morvane/config.h"
#include "platform/log.h"
#include "platform/url.h"
#include "windows/main_window.h"

namespace morvane::startup {
namespace {

std::atomic<bool> BOOTING{false};

// Megabytes as the page shows them: binary megabytes, no decimals.
std::string megabytes(std::uint64_t bytes) {
  // Multiplies by 2^-20 and rounds to a whole number: 1,600,000 bytes is 1.53, shown as 2; 500,000
  // is 0.48, shown as 0.
  return fmt::format("{:.0f}", static_cast<double>(bytes) * std::ldexp(1.0, -20));
}

void boot_thread(const shell::AppHandle& app, const BootSteps& steps) {
  if (auto booted = boot(app, steps); !booted) {
    log::error(kLogTarget, "startup failed: {}", booted.error());
    publish(app, Phase::Error, "Morvane couldn't start", std::nullopt, std::move(booted.error()));
  }
  // Cleared only after the error status is published, so booting() stays true until this boot's
  // last status is out.
  BOOTING.store(false);
}

}  // namespace

ProgressStatus progress_status(const bundle_manager::OtaProgress& report) {
  using namespace bundle_manager::progress;
  if (std::holds_alternative<Checking>(report)) {
    return {Phase::Checking, "Checking for updates…", std::nullopt};
  }
  if (std::holds_alternative<Installing>(report)) {
    return {Phase::Installing, "Verifying and installing…", std::nullopt};
  }
  const auto& download = std::get<Downloading>(report);
  if (!download.total) {
    return {Phase::Downloading,
            fmt::format("Downloading Morvane engine… {} MB", megabytes(download.received)),
            std::nullopt};
  }
  std::optional<double> fraction;
  // A total of 0 gives no fraction, avoiding a division by zero; more received than total is
  // capped at 1.0.
  if (*download.total > 0) {
    fraction = std::min(
        1.0, static_cast<double>(download.received) / static_cast<double>(*download.total));
  }
  return {Phase::Downloading,
          fmt::format("Downloading Morvane engine… {} / {} MB", megabytes(download.received),
                      megabytes(*download.total)),
          fraction};
}

std::expected<void, std::string> boot(const shell::AppHandle& app, const BootSteps& steps) {
  const std::string app_version(config::kAppVersion);
  auto bundle = steps.ensure_bundle(app_version, [&](const bundle_manager::OtaProgress& report) {
    auto status = progress_status(report);
    publish(app, status.phase, std::move(status.message), status.progress, std::nullopt);
  });
  if (!bundle) return std::unexpected(std::move(bundle.error()));

  publish(app, Phase::Starting, fmt::format("Starting Morvane {}…", bundle->version), std::nullopt,
          std::nullopt);
  if (auto started = steps.start_server(*bundle); !started) {
    return std::unexpected(std::move(started.error()));
  }
  // Reached only after the server started, so failed boots never prune.
  steps.prune_inactive(*bundle);

  auto url = platform::parse_url(fmt::format("http://127.0.0.1:{}/", api_bridge::SERVER_PORT));
  if (!url) return std::unexpected("invalid server URL: " + url.error());

  publish(app, Phase::Ready, "Opening Morvane…", std::nullopt, std::nullopt);
  // Ready is already published, so a failed navigation shows ready followed by error.
  return windows::navigate_main_window(app, std::move(*url));
}

bool booting() { return BOOTING.load(); }

void spawn_boot(shell::AppHandle app, BootSteps steps) {
  // exchange returns the earlier value: true means a boot is running, so this call does nothing.
  if (BOOTING.exchange(true)) return;
  try {
    std::thread([app = std::move(app), steps = std::move(steps)] {
      boot_thread(app, steps);
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace morvane::startup
