/*
 * Answers the shell's built-in commands for the page of one WebWindow: each branch compares
 * `command` with a builtin name, reads `args` where it needs them and returns an Answer holding
 * JSON or an error text, and any other name gets an empty result. The event commands check their
 * `event` argument through event_argument before they touch the window's listener set or call
 * `broadcast`. The query branches read GTK and GDK state and turn it into JSON objects, while
 * start_drag and the maximise toggle act on the window itself.
 */
#include "shell/window_commands.h"

#include <cstring>

#include "shell/builtin_commands.h"

namespace shell {
namespace {

using json = Json;
using Answer = std::expected<json, std::string>;

// Fails unless `args` is an object whose `event` member is a string that
// builtin::is_valid_event_name accepts. A non-object gets the same error as a missing member, so
// an array yields "<command> needs a string `event`". Checking is_object first also means callers
// can use args.value afterwards on a known object.
std::expected<std::string, std::string> event_argument(std::string_view command, const json& args) {
  const auto event = args.is_object() ? args.find("event") : args.end();
  if (!args.is_object() || event == args.end() || !event->is_string()) {
    return std::unexpected(std::string(command) + " needs a string `event`");
  }
  auto name = event->get<std::string>();
  if (!builtin::is_valid_event_name(name)) return std::unexpected("invalid event name: " + name);
  return name;
}

json monitors(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  json list = json::array();
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const char* model = gdk_monitor_get_model(monitor);
    // A monitor without a model name is listed with an empty string rather than null.
    list.push_back({{"name", model == nullptr ? "" : model},
                    {"x", area.x},
                    {"y", area.y},
                    {"width", area.width},
                    {"height", area.height},
                    {"scale_factor", gdk_monitor_get_scale_factor(monitor)},
                    {"primary", gdk_monitor_is_primary(monitor) != FALSE}});
  }
  return list;
}

json state(GtkWindow* window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  // Before the window has a GDK surface, all three surface flags read as false. Visible and
  // focused still come from the widget and the window themselves.
  const GdkWindowState flags =
      surface == nullptr ? static_cast<GdkWindowState>(0) : gdk_window_get_state(surface);
  return {{"maximized", (flags & GDK_WINDOW_STATE_MAXIMIZED) != 0},
          {"minimized", (flags & GDK_WINDOW_STATE_ICONIFIED) != 0},
          {"fullscreen", (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0},
          {"visible", gtk_widget_is_visible(GTK_WIDGET(window)) != FALSE},
          {"focused", gtk_window_is_active(window) != FALSE}};
}

std::string theme(GtkWindow* window) {
  GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(window));
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
               nullptr);
  // Dark when either the prefer-dark setting is on or the theme name ends in "-dark". The suffix
  // test is case-sensitive, so "Example-dark" reads as dark but "Example-Dark" reads as light.
  const bool dark_name = name != nullptr && g_str_has_suffix(name, "-dark") != FALSE;
  g_free(name);
  return prefer_dark != FALSE || dark_name ? "dark" : "light";
}

}  // namespace

CommandResult run_window_command(WebWindow& window, std::string_view command, const json& args,
                                 const Broadcast& broadcast) {
  GtkWindow* gtk_window = window.window();
  if (command == builtin::kListen || command == builtin::kUnlisten) {
    auto event = event_argument(command, args);
    if (!event) return Answer(std::unexpected(event.error()));
    if (command == builtin::kListen) {
      window.listen(*event);
    } else {
      window.unlisten(*event);
    }
    return Answer(nullptr);
  }
  if (command == builtin::kEmit) {
    auto event = event_argument(command, args);
    if (!event) return Answer(std::unexpected(event.error()));
    // A missing `payload` is broadcast as JSON null.
    broadcast(*event, args.value("payload", json()));
    return Answer(nullptr);
  }
  if (command == builtin::kInnerSize) {
    int width = 0;
    int height = 0;
    gtk_window_get_size(gtk_window, &width, &height);
    return Answer(json{{"width", width}, {"height", height}});
  }
  if (command == builtin::kOuterPosition) {
    int x = 0;
    int y = 0;
    gtk_window_get_position(gtk_window, &x, &y);
    return Answer(json{{"x", x}, {"y", y}});
  }
  if (command == builtin::kState) return Answer(state(gtk_window));
  if (command == builtin::kMonitors) return Answer(monitors(gtk_window));
  if (command == builtin::kScaleFactor) {
    return Answer(gtk_widget_get_scale_factor(GTK_WIDGET(gtk_window)));
  }
  if (command == builtin::kTheme) return Answer(theme(gtk_window));
  if (command == builtin::kStartDragging) {
    if (auto started = window.start_drag(); !started) {
      return Answer(std::unexpected(started.error()));
    }
    return Answer(nullptr);
  }
  if (command == builtin::kToggleMaximize) {
    if (gtk_window_is_maximized(gtk_window) != FALSE) {
      gtk_window_unmaximize(gtk_window);
    } else {
      gtk_window_maximize(gtk_window);
    }
    return Answer(nullptr);
  }
  // Not one of this function's names: an empty result rather than an error.
  return std::nullopt;
}

}  // namespace shell
