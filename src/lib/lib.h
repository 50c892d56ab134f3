#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "startup/boot.h"

namespace morvane {

inline constexpr std::string_view kLogTarget = "morvane_desktop_lib";

// Builds the launcher and runs it until it quits.
void run();

// The pieces run() wires into the shell, open for tests.
namespace lib {

// Installs Morvane.log in the per-user log directory; the launcher does not run without it.
std::expected<void, std::string> install_launcher_log();

// Opens the main window on the launcher page, then starts the first boot.
void on_setup(const shell::AppHandle& app, const startup::BootSteps& boot_steps);

// The launcher's own commands; any other name is not ours.
shell::CommandResult dispatch_command(std::string_view command, const shell::AppHandle& app,
                                      const startup::BootSteps& boot_steps);

// A later start of the launcher handed over: bring the main window forward.
void on_second_instance(const shell::AppHandle& app);

// Ends the engine on the way out.
void on_run_event(shell::RunEvent event);

}  // namespace lib
}  // namespace morvane
