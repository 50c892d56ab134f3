/*
 * Builder gathers names, plug-ins, hooks, assets and remote origins into a shared Settings, and
 * build() turns them into an App. build() checks the origins, starts each plug-in in the order it
 * was added and keeps the action it leaves for exit, initialises GTK, starts the GtkBackend and
 * creates the main loop. App::run runs that loop once; SIGINT, SIGTERM and the last window closing
 * all end it through request_exit. The setup hook and the Ready event come from an idle callback,
 * so they run inside the loop. After the loop the backend stops, Exit is reported and the exit
 * actions run newest first.
 */
#include "shell/app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

#include "shell/asset_scheme.h"
#include "shell/gtk_backend.h"
#include "shell/native.h"
#include "shell/origin.h"
#include "shell/single_instance.h"

namespace shell {
namespace {

// What a plug-in leaves to be done when the application exits.
using ExitAction = std::function<void()>;
using PluginStart = std::function<std::expected<ExitAction, std::string>(const AppHandle&)>;

// Application code called from GLib's C frames must not unwind through them.
template <typename F>
void guarded(std::string_view what, F&& call) {
  // Every exception is caught and logged with `what` as the prefix, so nothing escapes into the
  // calling C code.
  try {
    std::forward<F>(call)();
  } catch (const std::exception& error) {
    log_record(LogLevel::Error, std::string(what) + " failed: " + error.what());
  } catch (...) {
    log_record(LogLevel::Error, std::string(what) + " failed");
  }
}

// The process's own arguments, program first.
std::vector<std::string> command_line() {
  // The file holds each argument followed by a NUL byte, so splitting on NUL gives the arguments
  // in order.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> args;
  for (std::size_t start = 0; start < text.size();) {
    // When the last argument has no NUL, find returns npos and min clamps it to the end; for
    // "app\0--x\0" the loop yields "app" and "--x" and stops at the end, adding no empty element
    // after the final NUL.
    const std::size_t end = std::min(text.find('\0', start), text.size());
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace

struct Builder::Settings {
  std::string name;
  std::string identifier;
  std::vector<PluginStart> plugins;
  SetupHook setup;
  CommandDispatcher commands;
  AssetTable assets;
  std::vector<std::string> remote_origins;
};

// App holds State through a unique_ptr, and its address is handed to GLib sources and to the
// backend's last-window callback; keeping it on the heap keeps that address fixed while App itself
// is moved.
struct App::State {
  std::shared_ptr<GtkBackend> backend;
  SetupHook setup;
  RunCallback on_event;
  std::vector<ExitAction> exit_actions;
  GMainLoop* loop = nullptr;
  bool ran = false;
  bool exit_requested = false;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // If run never ran, the backend that build started is stopped here; after run the exit actions
  // are already gone, so run_exit_actions does nothing.
  ~State() {
    if (!ran) backend->stop();
    run_exit_actions();
    if (loop != nullptr) g_main_loop_unref(loop);
  }

  void report(RunEvent event) {
    if (on_event) guarded("run event callback", [&] { on_event(AppHandle(backend), event); });
  }

  void request_exit() {
    // Only the first request counts, and only while the loop runs, so a second signal or a window
    // closing after a signal does nothing more.
    if (exit_requested || loop == nullptr || g_main_loop_is_running(loop) == FALSE) return;
    exit_requested = true;
    report(RunEvent::ExitRequested);
    g_main_loop_quit(loop);
  }

  void run_exit_actions() {
    while (!exit_actions.empty()) {
      // Taking the last action first undoes plug-ins in reverse start order; each is removed
      // before it runs, so a later call finds nothing to repeat.
      const ExitAction action = std::move(exit_actions.back());
      exit_actions.pop_back();
      if (action) action();
    }
  }

  // As an idle source this runs once the loop is turning, so the setup hook sees a running
  // application; G_SOURCE_REMOVE makes it run once.
  static gboolean on_ready(gpointer data) {
    auto& self = *static_cast<State*>(data);
    if (self.setup) guarded("setup hook", [&] { self.setup(AppHandle(self.backend)); });
    self.report(RunEvent::Ready);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_signal(gpointer data) {
    static_cast<State*>(data)->request_exit();
    // The source stays installed; later signals reach request_exit, which ignores them.
    return G_SOURCE_CONTINUE;
  }
};

Builder::Builder(std::string name, std::string identifier)
    : settings_(std::make_shared<Settings>()) {
  settings_->name = std::move(name);
  settings_->identifier = std::move(identifier);
}

Builder& Builder::plugin(LoggingPlugin logging) {
  settings_->plugins.emplace_back(
      [logging = std::move(logging)](const AppHandle&) -> std::expected<ExitAction, std::string> {
        // init is optional; when it fails, build stops and returns its error.
        if (logging.init) {
          if (auto installed = logging.init(); !installed) {
            return std::unexpected(std::move(installed.error()));
          }
        }
        route_library_logs(logging.sink);
        // The sink may not outlive the application that installed it.
        return [] { route_library_logs({}); };
      });
  return *this;
}

Builder& Builder::single_instance(std::string identifier,
                                  SecondInstanceHandler on_second_instance) {
  settings_->plugins.emplace_back(
      [identifier = std::move(identifier), handler = std::move(on_second_instance)](
          const AppHandle& app) -> std::expected<ExitAction, std::string> {
        auto on_hand_over = [app, handler](std::vector<std::string> args, std::string cwd) {
          if (handler) {
            guarded("second instance handler",
                    [&] { handler(app, std::move(args), std::move(cwd)); });
          }
        };
        SingleInstance::Outcome outcome{};
        std::shared_ptr<SingleInstance> instance =
            SingleInstance::start(identifier, command_line(), on_hand_over, &outcome);
        // Another running instance has taken the arguments, so this process flushes stdio and
        // exits with status 0 from inside build().
        if (outcome == SingleInstance::Outcome::HandedOver) {
          std::fflush(nullptr);
          std::exit(0);
        }
        // Stops listening and removes the socket when the application exits.
        return [instance]() mutable { instance.reset(); };
      });
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  settings_->setup = std::move(hook);
  return *this;
}

Builder& Builder::commands(CommandDispatcher dispatcher) {
  settings_->commands = std::move(dispatcher);
  return *this;
}

Builder& Builder::assets(const AssetTable& assets) {
  settings_->assets = assets;
  return *this;
}

Builder& Builder::remote_origin(std::string origin) {
  settings_->remote_origins.push_back(std::move(origin));
  return *this;
}

std::expected<App, std::string> Builder::build() {
  // Writing to a closed pipe (a reader of standard output that went away) must not end the
  // application; the write fails with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> granted;
  for (const auto& origin : settings_->remote_origins) {
    auto parsed = origin_of(origin);
    // Any origin that fails to parse, or that equals the application's own origin, fails the whole
    // build before any plug-in starts.
    if (!parsed || parsed == kAppOrigin) return std::unexpected("invalid remote origin: " + origin);
    granted.push_back(std::move(*parsed));
  }

  auto state = std::make_unique<App::State>();
  state->backend = std::make_shared<GtkBackend>();
  state->setup = settings_->setup;
  const AppHandle handle(state->backend);
  // Plug-ins start before GTK is initialised; on a failure, the actions of plug-ins already
  // started run when `state` is destroyed.
  for (const auto& start : settings_->plugins) {
    auto started = start(handle);
    if (!started) return std::unexpected(std::move(started.error()));
    state->exit_actions.push_back(std::move(*started));
  }

  g_set_prgname(settings_->identifier.c_str());
  // GLib takes the application name once per process.
  static std::once_flag named;
  std::call_once(named, [&] { g_set_application_name(settings_->name.c_str()); });
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    return std::unexpected("cannot open the display");
  }
  // The raw pointer stays valid as long as the App, which owns State on the heap.
  App::State* raw_state = state.get();
  state->backend->start({
      .permissions = PermissionTable(std::string(kAppOrigin), std::move(granted)),
      .assets = settings_->assets,
      .commands = settings_->commands,
      .identifier = settings_->identifier,
      .on_last_window_closed = [raw_state] { raw_state->request_exit(); },
  });
  // The loop is created last; until it runs, request_exit ignores every call.
  state->loop = g_main_loop_new(nullptr, FALSE);
  return App(std::move(state));
}

App::App(std::unique_ptr<State> state) : state_(std::move(state)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;

AppHandle App::handle() const { return AppHandle(state_->backend); }

int App::run(RunCallback on_event) {
  State& state = *state_;
  // State keeps no second loop run, so a second call returns 1 at once.
  if (state.ran) {
    log_record(LogLevel::Error, "the application already ran");
    return 1;
  }
  state.ran = true;
  state.on_event = std::move(on_event);
  // GLib delivers these signals as sources in the main loop, so request_exit runs outside
  // signal-handler context.
  const guint interrupt = g_unix_signal_add(SIGINT, &State::on_signal, &state);
  const guint terminate = g_unix_signal_add(SIGTERM, &State::on_signal, &state);
  g_idle_add(&State::on_ready, &state);

  g_main_loop_run(state.loop);

  // The signal sources are removed first so that no later signal reaches State while it is torn
  // down.
  g_source_remove(interrupt);
  g_source_remove(terminate);
  state.backend->stop();
  state.report(RunEvent::Exit);
  state.run_exit_actions();
  return 0;
}

struct NativeAccess {
  // Returns null when no window has this label; both functions below pass that on as null.
  static WebWindow* find(const App& app, std::string_view label) {
    return app.state_->backend->find_window(label);
  }
};

GtkWindow* native_window(const App& app, std::string_view label) {
  auto* window = NativeAccess::find(app, label);
  return window == nullptr ? nullptr : window->window();
}

WebKitWebView* native_webview(const App& app, std::string_view label) {
  auto* window = NativeAccess::find(app, label);
  return window == nullptr ? nullptr : window->webview();
}

}  // namespace shell
