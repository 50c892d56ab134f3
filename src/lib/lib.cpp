/*
 * Wires the launcher into the shell builder and runs it. build_and_run fetches the boot steps once
 * and copies them into the setup and command lambdas. It registers a log plugin (init installs the
 * file log; the sink maps shell levels to log levels), single-instance focusing, assets and the
 * remote origin. A build error goes to stderr with status 101; otherwise the app runs, and its
 * exit events stop api_bridge. run() passes the status to std::exit.
 */
#include "lib/lib.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "api_bridge/port.h"
#include "api_bridge/server.h"
#include "bundle_manager/ota_status.h"
#include "launcher_assets.h"
#include "morvane/config.h"
#include "platform/log.h"
#include "platform/user_dirs.h"
#include "startup/status.h"
#include "windows/main_window.h"

namespace morvane {
namespace lib {
namespace {

// Each shell level maps to the log level of the same name; the return after the switch gives Trace
// for a value outside the enumerators.
log::Level log_level(shell::LogLevel level) {
  switch (level) {
    case shell::LogLevel::Error:
      return log::Level::Error;
    case shell::LogLevel::Warn:
      return log::Level::Warn;
    case shell::LogLevel::Info:
      return log::Level::Info;
    case shell::LogLevel::Debug:
      return log::Level::Debug;
    case shell::LogLevel::Trace:
      return log::Level::Trace;
  }
  return log::Level::Trace;
}

}  // namespace

// The log goes to "<kAppName>.log" inside "<state dir>/<kAppIdentifier>"; an unresolved state
// directory is reported as text instead of falling back elsewhere.
std::expected<void, std::string> install_launcher_log() {
  const auto state = platform::user_state_dir();
  if (!state) return std::unexpected("Could not resolve log directory");
  return log::install_file(*state / config::kAppIdentifier,
                           fmt::format("{}.log", config::kAppName));
}

// A window that fails to open is only logged, so the boot is still spawned and the launcher can
// keep trying.
void on_setup(const shell::AppHandle& app, const startup::BootSteps& boot_steps) {
  if (auto opened = windows::open_main_window(app, "index.html"); !opened) {
    log::error(kLogTarget, "failed to open main window: {}", opened.error());
  }
  startup::spawn_boot(app, boot_steps);
}

// Names are compared exactly, so near misses and "" get std::nullopt. launcher_retry answers JSON
// null at once while the boot runs separately.
shell::CommandResult dispatch_command(std::string_view command, const shell::AppHandle& app,
                                      const startup::BootSteps& boot_steps) {
  if (command == "launcher_status") return startup::to_json(startup::launcher_status());
  if (command == "launcher_retry") {
    startup::spawn_boot(app, boot_steps);
    return shell::Json(nullptr);
  }
  if (command == "ota_status") return shell::Json(bundle_manager::ota_status());
  return std::nullopt;
}

// With no main window there is nothing to bring forward, so the call only logs; each of the three
// window requests runs regardless of the others' results.
void on_second_instance(const shell::AppHandle& app) {
  log::info(kLogTarget, "second Morvane instance requested; focusing existing window");
  const auto window = app.get_window(windows::kMainLabel);
  if (!window) return;
  // Each request stands alone: a window that cannot be restored may still be focused.
  (void)window->unminimize();
  (void)window->show();
  (void)window->focus();
}

// Both the exit request and the final exit call api_bridge::stop.
void on_run_event(shell::RunEvent event) {
  if (event == shell::RunEvent::ExitRequested || event == shell::RunEvent::Exit) {
    api_bridge::stop();
  }
}

}  // namespace lib

namespace {

// boot_steps is captured by value, so each lambda keeps its own copy for the lifetime of the app.
int build_and_run() {
  const auto boot_steps = startup::real_boot_steps();
  auto app = shell::Builder(std::string(config::kAppName), std::string(config::kAppIdentifier))
                 .plugin({.init = lib::install_launcher_log,
                          .sink =
                              [](std::string_view target, shell::LogLevel level,
                                 std::string_view message) {
                                log::write(target, lib::log_level(level), message);
                              }})
                 .single_instance(std::string(config::kAppIdentifier),
                                  [](const shell::AppHandle& app, std::vector<std::string> /*args*/,
                                     std::string /*cwd*/) { lib::on_second_instance(app); })
                 .setup([boot_steps](shell::AppHandle app) { lib::on_setup(app, boot_steps); })
                 .commands([boot_steps](std::string_view command, const shell::Json& /*args*/,
                                        const shell::AppHandle& app) {
                   return lib::dispatch_command(command, app, boot_steps);
                 })
                 .assets(launcher_assets())
                 .remote_origin(api_bridge::server_base_url())
                 .build();
  if (!app) {
    std::fprintf(stderr, "error while building Morvane: %s\n", app.error().c_str());
    // 101 is the process status reported for a failed build.
    return 101;
  }
  return app->run(
      [](const shell::AppHandle& /*app*/, shell::RunEvent event) { lib::on_run_event(event); });
}

}  // namespace

// std::exit ends the process with the app's status, so run() never returns to main.
void run() { std::exit(build_and_run()); }

}  // namespace morvane
