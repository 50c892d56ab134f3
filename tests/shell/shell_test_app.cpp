// A small application on the real shell, driven by the shell tests.
//
//   shell_test_app '<config JSON>'
//     {"windows": [<window settings>...], "remote_origin": "http://127.0.0.1:47147",
//      "single_instance": "<identifier>"}
//
// It prints one JSON object per line on standard output: run events ({"run": "Ready"}), what
// pages report through the "report" command ({"report": ...}), the shell's own log records
// ({"log": ...}) and answers to the operations the test writes on standard input, one JSON
// object per line: {"id": n, "op": "...", ...} -> {"reply": n, ...}.

#include <gtk/gtk.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "shell/app.h"
#include "shell/native.h"
#include "shell_test_pages.h"

namespace {

using shell::Json;

// Serialises whole lines from the input thread, the main thread and the shell's log sink, so that
// records written at the same moment never interleave on standard output.
std::mutex output_mutex;

// The replace handler makes dump substitute invalid UTF-8 in strings instead of throwing. The
// flush makes each line reach the reading test at once rather than when the buffer fills.
void print(const Json& line) {
  const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  const std::lock_guard lock(output_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Every key is optional. Width and height fall back to whatever WindowSettings starts with.
// Example: {"label": "b"} gives label "b", title "Shell test", url "index.html", a resizable and
// decorated window, not centered, with no minimum size.
shell::WindowSettings window_settings(const Json& json) {
  shell::WindowSettings settings;
  settings.label = json.value("label", "main");
  settings.title = json.value("title", "Shell test");
  settings.url = json.value("url", "index.html");
  settings.width = json.value("width", settings.width);
  settings.height = json.value("height", settings.height);
  settings.min_width = json.value("min_width", 0);
  settings.min_height = json.value("min_height", 0);
  settings.resizable = json.value("resizable", true);
  settings.decorations = json.value("decorations", true);
  settings.centered = json.value("centered", false);
  return settings;
}

// Gives every reply and setup record the same shape, {"ok": true} or {"ok": false, "error": ...},
// so the test checks one field.
Json outcome(const std::expected<void, std::string>& result) {
  return result ? Json{{"ok", true}} : Json{{"ok", false}, {"error", result.error()}};
}

// What GTK itself says about a window.
Json native_state(const shell::App& app, const std::string& label) {
  GtkWindow* window = shell::native_window(app, label);
  // A label with no native window answers only exists:false, so a test can tell that a destroyed
  // window is really gone.
  if (window == nullptr) return {{"exists", false}};
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  gtk_window_get_size(window, &width, &height);
  gtk_window_get_position(window, &x, &y);
  // The GDK surface exists only once the window is realized. Without it the state flags read as 0
  // and the monitor falls back to the display's first one.
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  const auto flags = surface == nullptr ? 0 : gdk_window_get_state(surface);
  const char* uri = webkit_web_view_get_uri(shell::native_webview(app, label));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkRectangle monitor{};
  // The monitor size is reported so a test can compare a centered or clamped window with the
  // screen it is on.
  gdk_monitor_get_geometry(surface == nullptr ? gdk_display_get_monitor(display, 0)
                                              : gdk_display_get_monitor_at_window(display, surface),
                           &monitor);
  return {{"exists", true},
          {"title", gtk_window_get_title(window)},
          {"width", width},
          {"height", height},
          {"x", x},
          {"y", y},
          {"resizable", gtk_window_get_resizable(window) != FALSE},
          {"decorated", gtk_window_get_decorated(window) != FALSE},
          {"visible", gtk_widget_is_visible(GTK_WIDGET(window)) != FALSE},
          {"iconified", (flags & GDK_WINDOW_STATE_ICONIFIED) != 0},
          {"uri", uri == nullptr ? "" : uri},
          {"monitor", {{"width", monitor.width}, {"height", monitor.height}}}};
}

// Runs `work` on the main thread and waits for its answer.
Json on_main_thread(std::function<Json()> work) {
  // Lives on this thread's stack. The pointer handed to g_idle_add stays valid because this
  // function does not return until the callback has set done.
  struct Task {
    std::function<Json()> work;
    Json answer;
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
  } task;
  task.work = std::move(work);
  // The idle source runs on the GLib main loop, the thread inside app->run. Returning
  // G_SOURCE_REMOVE makes it run once.
  g_idle_add(
      [](gpointer data) {
        auto& t = *static_cast<Task*>(data);
        // The work runs before the lock is taken; only the hand-back of the answer and the flag is
        // guarded.
        Json answer = t.work();
        const std::lock_guard lock(t.mutex);
        t.answer = std::move(answer);
        t.done = true;
        t.done_changed.notify_all();
        return G_SOURCE_REMOVE;
      },
      &task);
  std::unique_lock lock(task.mutex);
  // The predicate covers spurious wakeups and the case where the callback finished before this
  // wait began.
  task.done_changed.wait(lock, [&] { return task.done; });
  return task.answer;
}

// Any other name, including an empty or unknown one, maps to Unminimize.
shell::WindowRequest request_named(const std::string& name) {
  if (name == "show") return shell::WindowRequest::Show;
  if (name == "focus") return shell::WindowRequest::Focus;
  return shell::WindowRequest::Unminimize;
}

// One operation from the test, on the input thread (so handle calls come from off the main
// thread, as the launcher's boot thread makes them).
Json perform(shell::App& app, const shell::AppHandle& handle, const Json& op) {
  const std::string name = op.value("op", "");
  const std::string label = op.value("label", "main");
  // Called straight from the input thread, as are load, request and has_window below.
  if (name == "emit")
    return outcome(handle.emit(op.value("event", ""), op.value("payload", Json())));
  if (name == "load") {
    auto window = handle.get_window(label);
    if (!window) return {{"ok", false}, {"error", "no window"}};
    return outcome(window->load_url(op.value("url", "")));
  }
  if (name == "request") {
    auto window = handle.get_window(label);
    if (!window) return {{"ok", false}, {"error", "no window"}};
    const auto what = request_named(op.value("request", ""));
    return outcome(what == shell::WindowRequest::Show    ? window->show()
                   : what == shell::WindowRequest::Focus ? window->focus()
                                                         : window->unminimize());
  }
  if (name == "has_window") return {{"exists", handle.get_window(label).has_value()}};
  // "create_here" calls create_window from the input thread, while "create" makes the same call on
  // the main thread, so tests can cover both callers.
  if (name == "create_here") return outcome(handle.create_window(window_settings(op["window"])));
  if (name == "create") {
    // The lambda captures op and handle by reference, which holds because on_main_thread blocks
    // until it has run.
    return on_main_thread(
        [&] { return outcome(handle.create_window(window_settings(op["window"]))); });
  }
  // GTK calls go to the main thread, so the native inspection and the direct resize, hide and
  // close below all pass through on_main_thread.
  if (name == "native") return on_main_thread([&] { return native_state(app, label); });
  if (name == "resize" || name == "hide" || name == "close") {
    return on_main_thread([&]() -> Json {
      GtkWindow* window = shell::native_window(app, label);
      if (window == nullptr) return {{"ok", false}};
      // A missing width or height defaults to 1.
      if (name == "resize") gtk_window_resize(window, op.value("width", 1), op.value("height", 1));
      if (name == "hide") gtk_widget_hide(GTK_WIDGET(window));
      // Destroys the window directly through GTK, not through a shell request.
      if (name == "close") gtk_widget_destroy(GTK_WIDGET(window));
      return {{"ok", true}};
    });
  }
  return {{"ok", false}, {"error", "unknown op " + name}};
}

// Command handler for pages. Each known name gives a value or an error, and any other name gives
// std::nullopt.
shell::CommandResult dispatch(std::string_view command, const Json& args,
                              const shell::AppHandle& /*app*/) {
  // Prints the page's arguments as a {"report": ...} line, which TestApp::wait_for_report matches
  // on its kind field, and answers null.
  if (command == "report") {
    print({{"report", args}});
    return Json(nullptr);
  }
  if (command == "echo") return args;
  if (command == "fail") return std::unexpected("deliberate failure");
  if (command == "status_check") return Json("checked");
  if (command == "asset_keys") {
    Json keys = Json::array();
    // Lists the keys of the embedded test pages.
    for (const auto& asset : shell_test_pages().entries()) keys.push_back(asset.key);
    return keys;
  }
  return std::nullopt;
}

const char* event_name(shell::RunEvent event) {
  switch (event) {
    case shell::RunEvent::Ready:
      return "Ready";
    case shell::RunEvent::ExitRequested:
      return "ExitRequested";
    case shell::RunEvent::Exit:
      return "Exit";
  }
  // Reached only for a value outside the three enumerators.
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  // Without an argument the config is empty, so no windows are created. Malformed config text
  // makes Json::parse throw.
  const Json config = Json::parse(argc > 1 ? argv[1] : "{}");

  shell::Builder builder("Shell Test", "dev.shell.test");
  // Only records of the shell's own target are forwarded, as {"log": ...} lines carrying the
  // level's integer value. Init always reports success.
  builder.plugin(shell::LoggingPlugin{
      .init = [] { return std::expected<void, std::string>{}; },
      .sink =
          [](std::string_view target, shell::LogLevel level, std::string_view message) {
            if (target == shell::kLogTarget) {
              print({{"log", {{"level", static_cast<int>(level)}, {"message", message}}}});
            }
          },
  });
  if (config.contains("single_instance")) {
    builder.single_instance(
        config["single_instance"],
        [](const shell::AppHandle&, std::vector<std::string> args, std::string cwd) {
          print({{"second_instance", {{"args", args}, {"cwd", cwd}}}});
        });
  }
  builder.assets(shell_test_pages()).commands(dispatch);
  if (config.contains("remote_origin")) builder.remote_origin(config["remote_origin"]);
  // Windows from the config are created in setup. Each is reported with its label and outcome, so
  // the test can see which creation failed.
  builder.setup([&config](const shell::AppHandle& app) {
    for (const auto& window : config.value("windows", Json::array())) {
      print({{"created", window.value("label", "main")},
             {"result", outcome(app.create_window(window_settings(window)))}});
    }
  });

  auto app = builder.build();
  if (!app) {
    print({{"build_failed", app.error()}});
    // Exit code 2 marks a failed build apart from the run's own return value.
    return 2;
  }
  const shell::AppHandle handle = app->handle();

  // Operations are read on their own thread so that handle calls come from off the main thread.
  // Lines that are not JSON are skipped without a reply.
  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      const Json op = Json::parse(line, nullptr, false);
      if (op.is_discarded()) continue;
      Json answer = perform(*app, handle, op);
      // The reply carries the op's id, or 0 if it has none. TestApp::call matches replies on this
      // number.
      answer["reply"] = op.value("id", 0);
      print(answer);
    }
  });
  // Detached because std::getline may still be blocked on standard input when run returns.
  input.detach();

  // Taken at Ready so that, at Exit, the test sees what a handle obtained earlier does once the
  // application is ending.
  std::optional<shell::WindowHandle> main_window;
  return app->run([&](const shell::AppHandle& app, shell::RunEvent event) {
    Json line{{"run", event_name(event)}};
    if (event == shell::RunEvent::Ready) main_window = app.get_window("main");
    if (event == shell::RunEvent::Exit) {
      // Whatever is asked of the application now must fail, not hang or crash.
      line["after_exit"] = {{"emit", outcome(app.emit("late", Json()))},
                            {"has_main", app.get_window("main").has_value()}};
      // Only attempted when a "main" window existed at Ready.
      if (main_window) {
        line["after_exit"]["load"] = outcome(main_window->load_url("index.html"));
        line["after_exit"]["focus"] = outcome(main_window->focus());
      }
    }
    print(line);
  });
}
