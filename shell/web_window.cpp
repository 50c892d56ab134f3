/*
 * Builds and drives one GTK top-level window holding a WebKit view. It passes the page's script
 * messages to a handler and tracks which events the page listens for. The constructor wires
 * content-manager, view and window signals to static callbacks that get this object as user data;
 * the destructor disconnects them before releasing the widgets. Navigation into the application
 * origin passes only from a page already on that origin or right after load() asked for an app
 * URL, a one-shot flag consumed by on_decide_policy. The last mouse press is kept so start_drag
 * can begin a window move from it.
 */
#include "shell/web_window.h"

#include "shell/asset_scheme.h"
#include "shell/logging.h"
#include "shell/origin.h"
#include "shell/page_script.h"

namespace shell {

WebWindow::WebWindow(const WindowSettings& settings, WebKitWebContext* context,
                     MessageHandler message_handler, DestroyHandler destroy_handler)
    : label_(settings.label),
      on_message_(std::move(message_handler)),
      on_destroy_(std::move(destroy_handler)),
      content_(webkit_user_content_manager_new()) {
  page_script::install(content_);
  // The signal detail is the handler name, so only messages sent to that handler reach
  // on_script_message.
  g_signal_connect(
      content_,
      (std::string("script-message-with-reply-received::") + page_script::kMessageHandler).c_str(),
      G_CALLBACK(on_script_message), this);

  // g_object_ref_sink takes ownership of the floating view, so this object holds its own
  // reference, released in the destructor, apart from the window that contains the view.
  webview_ = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_, nullptr)));
  g_signal_connect(webview_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(webview_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(webview_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(webview_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(webview_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(webview_, "button-release-event", G_CALLBACK(on_button_release), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, settings.title.c_str());
  gtk_window_set_default_size(window_, settings.width, settings.height);
  if (settings.min_width > 0 || settings.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = settings.min_width;
    geometry.min_height = settings.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  // A window that cannot be resized takes the size of its content, so the content asks for it.
  if (!settings.resizable) {
    gtk_widget_set_size_request(GTK_WIDGET(webview_), settings.width, settings.height);
  }
  gtk_window_set_resizable(window_, settings.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(window_, settings.decorations ? TRUE : FALSE);
  if (settings.centered) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(webview_));
  // destroy fires however the window goes, whether closed by the user or through destroy(), and
  // leads to the destroy handler.
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

  // The first page goes through load(), so an app URL sets the flag that lets the first navigation
  // into the application origin pass.
  load(settings.url);
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

WebWindow::~WebWindow() {
  // Handlers are disconnected first, so destroying the window below cannot call on_destroy on an
  // object that is being deleted.
  g_signal_handlers_disconnect_by_data(content_, this);
  g_signal_handlers_disconnect_by_data(webview_, this);
  // window_ is null once GTK has destroyed the window, because on_destroy clears it.
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  g_object_unref(webview_);
  g_object_unref(content_);
}

void WebWindow::load(std::string_view url) {
  const std::string resolved = resolve_page_url(url);
  // Records that the shell itself asked for an app page, so the next navigation decision into the
  // app origin is allowed once.
  if (origin_of(resolved) == kAppOrigin) app_load_requested_ = true;
  webkit_web_view_load_uri(webview_, resolved.c_str());
}

void WebWindow::destroy() {
  // The destroy handler runs inside and may delete this object.
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
}

void WebWindow::apply(WindowRequest request) {
  switch (request) {
    case WindowRequest::Unminimize:
      gtk_window_deiconify(window_);
      break;
    case WindowRequest::Show:
      gtk_widget_show(GTK_WIDGET(window_));
      break;
    case WindowRequest::Focus:
      gtk_window_present(window_);
      break;
  }
}

// Counts registrations per event. unlisten removes the entry once its count drops to zero and
// ignores events the map does not hold.
void WebWindow::listen(const std::string& event) { ++listeners_[event]; }

void WebWindow::unlisten(const std::string& event) {
  const auto found = listeners_.find(event);
  if (found != listeners_.end() && --found->second <= 0) listeners_.erase(found);
}

void WebWindow::deliver(std::string_view event, const Json& payload) {
  // Nothing is evaluated unless the current page listens. The map is cleared on each committed
  // load, so a new page receives events only after it registers.
  if (!listeners_.contains(event)) return;
  const std::string script = page_script::delivery_script(event, payload);
  // Runs in the bridge world rather than the page's own, with no callback, so neither the result
  // nor a script error is collected.
  webkit_web_view_evaluate_javascript(webview_, script.c_str(), static_cast<gssize>(script.size()),
                                      page_script::kBridgeWorld, nullptr, nullptr, nullptr,
                                      nullptr);
}

std::expected<void, std::string> WebWindow::start_drag() {
  // Only a primary-button press that is still held, and that no earlier drag has used, can start a
  // move.
  if (!press_ || press_->button != GDK_BUTTON_PRIMARY) {
    return std::unexpected("the primary mouse button is not held down on the window");
  }
  gtk_window_begin_move_drag(window_, static_cast<gint>(press_->button), press_->root_x,
                             press_->root_y, press_->time);
  // Cleared so the same press cannot start a second move.
  press_.reset();
  log_record(LogLevel::Debug, "window " + label_ + ": move started");
  return {};
}

void WebWindow::on_destroy(GtkWidget* /*widget*/, WebWindow* self) {
  self->window_ = nullptr;
  // Copies are taken so nothing is read from self once the handler has run.
  const DestroyHandler notify = self->on_destroy_;
  const std::string label = self->label_;
  notify(label);  // may delete self
}

void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, WebWindow* self) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  // The origin is taken at commit, when the view's URI belongs to the new page. Listeners are
  // cleared because their registrations belonged to the previous page.
  self->origin_ = uri == nullptr ? std::nullopt : origin_of(uri);
  self->listeners_.clear();
}

// The application's pages may call every command, so only they, or the shell itself, may bring
// one into a window. A remote page could otherwise navigate there and have its last messages,
// still in flight from its old process, judged by the new page's origin.
gboolean WebWindow::on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, WebWindow* self) {
  // Other decision types, and navigations to other origins, return FALSE and fall through to
  // WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri == nullptr || origin_of(uri) != kAppOrigin) return FALSE;
  // The flag is reset on every app-origin decision, allowed or not, so one load() admits exactly
  // one navigation.
  const bool allowed = self->origin_ == kAppOrigin || self->app_load_requested_;
  self->app_load_requested_ = false;
  if (allowed) return FALSE;
  log_record(LogLevel::Warn, "refused navigation of window " + self->label_ + " from " +
                                 self->origin_.value_or("no origin") + " to " + uri);
  webkit_policy_decision_ignore(decision);
  // TRUE tells WebKit this decision has been handled, here by ignoring it.
  return TRUE;
}

void WebWindow::on_load_failed(WebKitWebView* /*view*/, WebKitLoadEvent /*event*/, const char* uri,
                               GError* error, WebWindow* self) {
  // A load replaced by a newer one is not a failure anyone needs to read about.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) != FALSE) return;
  log_record(LogLevel::Warn, "window " + self->label_ + " failed to load " +
                                 (uri == nullptr ? "" : uri) + ": " + error->message);
}

void WebWindow::on_web_process_terminated(WebKitWebView* /*view*/,
                                          WebKitWebProcessTerminationReason reason,
                                          WebWindow* self) {
  log_record(LogLevel::Error,
             "web content of window " + self->label_ +
                 (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? " ran out of memory"
                                                                     : " ended unexpectedly"));
}

gboolean WebWindow::on_script_message(WebKitUserContentManager* /*manager*/, JSCValue* value,
                                      WebKitScriptMessageReply* reply, WebWindow* self) {
  std::string answer;
  try {
    std::string message;
    // A message that is not a string is passed on as an empty string.
    if (jsc_value_is_string(value) != FALSE) {
      char* text = jsc_value_to_string(value);
      message = text;
      g_free(text);
    }
    answer = self->on_message_(*self, message);
  } catch (const std::exception& error) {
    // If the handler throws, the script message still gets a JSON reply, and the details go only
    // to the log.
    answer = std::string(R"({"ok":false,"error":"internal error"})");
    log_record(LogLevel::Error, std::string("command bridge: ") + error.what());
  }
  JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  return TRUE;
}

gboolean WebWindow::on_button_press(GtkWidget* /*widget*/, GdkEventButton* event, WebWindow* self) {
  // Root-window coordinates are truncated to integers, the form gtk_window_begin_move_drag takes.
  self->press_ = Press{event->button, static_cast<gint>(event->x_root),
                       static_cast<gint>(event->y_root), event->time};
  // FALSE lets the page still receive the press; the release handler does the same.
  return FALSE;
}

gboolean WebWindow::on_button_release(GtkWidget* /*widget*/, GdkEventButton* /*event*/,
                                      WebWindow* self) {
  self->press_.reset();
  return FALSE;
}

}  // namespace shell
