#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// Payloads, command arguments and results. Members keep the order in which they were added, so
// a record reaches the page with its keys in the order its author wrote them.
using Json = nlohmann::ordered_json;

// How a window is made. `url` is an app-local page given as a relative path ("index.html"),
// served from the embedded assets, or an absolute URL.
struct WindowSettings {
  std::string label;
  std::string title;
  std::string url;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool decorations = true;
  bool centered = false;
};

enum class WindowRequest { Unminimize, Show, Focus };

// What a running application offers to code outside the shell. The GTK application is one
// implementation; tests of code above the shell use a recording fake.
class AppBackend {
 public:
  virtual ~AppBackend() = default;

  // Delivers the event to every listener of every page. Safe from any thread.
  virtual std::expected<void, std::string> emit(std::string_view event,
                                                const Json& payload) = 0;
  // Whether a window with this label exists. Safe from any thread.
  virtual bool has_window(std::string_view label) = 0;
  // Creates a window with its webview. Main thread only.
  virtual std::expected<void, std::string> create_window(const WindowSettings& settings) = 0;
  // Posted to the event loop; fails once the loop is gone. Safe from any thread.
  virtual std::expected<void, std::string> load_url(std::string_view label, std::string url) = 0;
  virtual std::expected<void, std::string> request(std::string_view label,
                                                   WindowRequest request) = 0;
};

class WindowHandle;

// A cheap, copyable, thread-safe handle on the running application.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppBackend> backend) : backend_(std::move(backend)) {}

  std::expected<void, std::string> emit(std::string_view event,
                                        const Json& payload) const {
    return backend_->emit(event, payload);
  }
  std::optional<WindowHandle> get_window(std::string_view label) const;
  std::expected<void, std::string> create_window(const WindowSettings& settings) const {
    return backend_->create_window(settings);
  }

 private:
  friend class WindowHandle;
  std::shared_ptr<AppBackend> backend_;
};

// A window found by its label. Requests are posted to the event loop and carried out there in
// the order posted; they fail only when the loop no longer accepts requests.
class WindowHandle {
 public:
  WindowHandle(AppHandle app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}

  const std::string& label() const { return label_; }
  std::expected<void, std::string> load_url(std::string url) const {
    return app_.backend_->load_url(label_, std::move(url));
  }
  std::expected<void, std::string> unminimize() const {
    return app_.backend_->request(label_, WindowRequest::Unminimize);
  }
  std::expected<void, std::string> show() const {
    return app_.backend_->request(label_, WindowRequest::Show);
  }
  std::expected<void, std::string> focus() const {
    return app_.backend_->request(label_, WindowRequest::Focus);
  }

 private:
  AppHandle app_;
  std::string label_;
};

inline std::optional<WindowHandle> AppHandle::get_window(std::string_view label) const {
  if (!backend_->has_window(label)) return std::nullopt;
  return WindowHandle(*this, std::string(label));
}

}  // namespace shell
