#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_handle.h"

namespace shell {

// One top-level window with its webview. Main thread only. It knows which origin its page
// committed and which events that page listens to; what a page may call is decided elsewhere.
class WebWindow {
 public:
  // Answers one message from the page with the reply text.
  using MessageHandler = std::function<std::string(WebWindow& from, std::string_view message)>;
  // Called once the window is gone (closed by the user or destroyed by the shell); the owner may
  // delete the WebWindow from inside it.
  using DestroyHandler = std::function<void(const std::string& label)>;

  WebWindow(const WindowSettings& settings, WebKitWebContext* context,
            MessageHandler message_handler, DestroyHandler destroy_handler);
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;
  ~WebWindow();

  const std::string& label() const { return label_; }
  GtkWindow* window() const { return window_; }
  WebKitWebView* webview() const { return webview_; }
  // The origin of the page the webview last committed; nothing before the first commit or for
  // a page without one (about:blank, data:).
  const std::optional<std::string>& origin() const { return origin_; }

  // `url`: an app-local relative path or an absolute URL.
  void load(std::string_view url);
  void destroy();
  void apply(WindowRequest request);

  // Listener registrations of the current page; a new page starts with none.
  void listen(const std::string& event);
  void unlisten(const std::string& event);
  // Hands the event to the page when it listens to it.
  void deliver(std::string_view event, const Json& payload);

  // Starts a window move with the primary button the user is holding down on the page.
  std::expected<void, std::string> start_drag();

 private:
  struct Press {
    guint button;
    gint root_x;
    gint root_y;
    guint32 time;
  };

  static void on_destroy(GtkWidget* widget, WebWindow* self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, WebWindow* self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, WebWindow* self);
  static void on_load_failed(WebKitWebView* view, WebKitLoadEvent event, const char* uri,
                             GError* error, WebWindow* self);
  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason, WebWindow* self);
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                    WebKitScriptMessageReply* reply, WebWindow* self);
  static gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, WebWindow* self);
  static gboolean on_button_release(GtkWidget* widget, GdkEventButton* event, WebWindow* self);

  std::string label_;
  MessageHandler on_message_;
  DestroyHandler on_destroy_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* webview_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::optional<std::string> origin_;
  bool app_load_requested_ = false;
  std::map<std::string, int, std::less<>> listeners_;
  std::optional<Press> press_;
};

}  // namespace shell
