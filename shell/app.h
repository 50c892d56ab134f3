#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.h"
#include "shell/asset_table.h"
#include "shell/command_bridge.h"
#include "shell/logging.h"

namespace shell {

class GtkBackend;

// What the event loop reports to the run callback, in this order: Ready once the setup hook has
// run; ExitRequested when the last window closed, the process got SIGINT or SIGTERM; Exit when
// the loop has ended, just before the windows go. The callback cannot veto.
enum class RunEvent { Ready, ExitRequested, Exit };

// Answers a command a page invoked, or nothing when the name is not the application's: the shell
// then rejects the call with "command {} not found". Runs on the main thread.
using CommandDispatcher =
    std::function<CommandResult(std::string_view command, const Json& args, const AppHandle& app)>;
using SetupHook = std::function<void(AppHandle app)>;
using RunCallback = std::function<void(const AppHandle& app, RunEvent event)>;
// Called off the main thread, once for every later start of the application that handed over.
using SecondInstanceHandler =
    std::function<void(const AppHandle& app, std::vector<std::string> args, std::string cwd)>;

class App;

// Assembles an application. Plug-ins start in the order they are added, during build().
class Builder {
 public:
  Builder(std::string name, std::string identifier);

  Builder& plugin(LoggingPlugin logging);
  // Hands this start over to a running instance of `identifier` and ends the process with
  // status 0; otherwise this process becomes the one later starts hand over to.
  Builder& single_instance(std::string identifier, SecondInstanceHandler on_second_instance);
  // Runs once on the main thread when the event loop is ready.
  Builder& setup(SetupHook hook);
  Builder& commands(CommandDispatcher dispatcher);
  // The application's own pages, served as the app-local origin.
  Builder& assets(const AssetTable& assets);
  // Pages of this origin ("http://127.0.0.1:8080") may use the shell's default commands.
  Builder& remote_origin(std::string origin);

  // Starts the plug-ins, then GTK and the web context. A plug-in that fails fails the build.
  std::expected<App, std::string> build();

 private:
  struct Settings;
  std::shared_ptr<Settings> settings_;
};

class App {
 public:
  App(App&& other) noexcept;
  App& operator=(App&& other) noexcept;
  ~App();

  AppHandle handle() const;
  // Runs the event loop until an exit request; returns the process exit status. Once only.
  int run(RunCallback on_event);

 private:
  friend class Builder;
  struct State;
  explicit App(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;

  friend struct NativeAccess;
};

}  // namespace shell
