#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "shell/app.h"
#include "shell/app_handle.h"
#include "shell/asset_table.h"
#include "shell/command_bridge.h"
#include "shell/permissions.h"
#include "shell/post_queue.h"
#include "shell/web_window.h"

namespace shell {

// The running application on GTK and WebKitGTK: its windows, their pages and the bridge between
// pages and native code. Requests from other threads go through the post queue; everything
// else happens on the thread that made the backend, which runs the main loop.
class GtkBackend final : public AppBackend, public std::enable_shared_from_this<GtkBackend> {
 public:
  struct Options {
    PermissionTable permissions;
    AssetTable assets;
    CommandDispatcher commands;
    std::string identifier;  // names the webview's storage folders
    std::function<void()> on_last_window_closed;
  };

  GtkBackend();
  ~GtkBackend() override;

  std::expected<void, std::string> emit(std::string_view event, const Json& payload) override;
  bool has_window(std::string_view label) override;
  std::expected<void, std::string> create_window(const WindowSettings& settings) override;
  std::expected<void, std::string> load_url(std::string_view label, std::string url) override;
  std::expected<void, std::string> request(std::string_view label, WindowRequest request) override;

  // Main thread, after GTK is initialised.
  void start(Options options);
  // Main thread, once the loop has ended: later requests fail and every window is destroyed.
  void stop();
  // Main thread.
  WebWindow* find_window(std::string_view label) const;

 private:
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  std::expected<void, std::string> post_to_window(std::string_view label,
                                                  std::function<void(WebWindow&)> work);
  std::string on_message(WebWindow& window, std::string_view message);
  void broadcast(std::string_view event, const Json& payload);
  void forget(const std::string& label);

  const std::thread::id main_thread_;
  PostQueue queue_;
  mutable std::mutex labels_mutex_;
  std::set<std::string, std::less<>> labels_;

  // Main thread only.
  std::optional<Options> options_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows_;
  bool running_ = false;
};

}  // namespace shell
