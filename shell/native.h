#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

#include "shell/app.h"

// The GTK objects behind a window, for code that needs what the shell does not offer.
// Main thread only; nothing when no window has the label.
namespace shell {

GtkWindow* native_window(const App& app, std::string_view label);
WebKitWebView* native_webview(const App& app, std::string_view label);

}  // namespace shell
