/*
 * Implements AppBackend on GTK and WebKit. It owns the web context and the windows by label, posts
 * cross-thread work to the default main context through queue_, and answers page messages. start
 * builds the context and registers the asset scheme, and create_window refuses until it has run;
 * stop closes the queue, destroys the windows and drops the context. labels_ mirrors the keys of
 * windows_ under labels_mutex_, so has_window can answer from any thread. Posted work holds only a
 * weak reference and does nothing once the backend is gone.
 */
#include "shell/gtk_backend.h"

#include <vector>

#include "shell/asset_scheme.h"
#include "shell/builtin_commands.h"
#include "shell/window_commands.h"

namespace shell {
namespace {

std::string storage_dir(const char* base, const std::string& identifier) {
  // For a user data dir "/home/u/.local/share" and identifier "my.app" this gives
  // "/home/u/.local/share/my.app/webview".
  gchar* path = g_build_filename(base, identifier.c_str(), "webview", nullptr);
  std::string result(path);
  g_free(path);
  return result;
}

}  // namespace

GtkBackend::GtkBackend()
    : main_thread_(std::this_thread::get_id()), queue_(g_main_context_default()) {}

GtkBackend::~GtkBackend() = default;

void GtkBackend::start(Options options) {
  // The pages' own storage (local storage, cookies, caches) under the application's folders.
  const std::string data = storage_dir(g_get_user_data_dir(), options.identifier);
  const std::string cache = storage_dir(g_get_user_cache_dir(), options.identifier);
  WebKitWebsiteDataManager* storage = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(storage);
  g_object_unref(storage);
  // One page at a time, most of it from loopback: no memory spent on caching other pages.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Registered before `options` is moved into options_; the scheme keeps its own copy of the
  // table.
  register_asset_scheme(context_, options.assets);
  options_ = std::move(options);
  // Set last, so create_window refuses until the context exists.
  running_ = true;
}

void GtkBackend::stop() {
  // Closed first, so emit, load_url and request made from now on fail instead of queueing work for
  // windows about to be destroyed. running_ turns false before any window is destroyed, so forget
  // will not report a last window closing during shutdown.
  queue_.close();
  running_ = false;
  // Labels are copied first because destroying a window may call forget, which erases from
  // windows_ while this loop would still be walking it. Each label is looked up again, since an
  // earlier destroy may already have removed it.
  std::vector<std::string> labels;
  for (const auto& entry : windows_) labels.push_back(entry.first);
  for (const auto& label : labels) {
    if (auto* window = find_window(label)) window->destroy();
  }
  windows_.clear();
  {
    const std::lock_guard lock(labels_mutex_);
    labels_.clear();
  }
  if (context_ != nullptr) g_object_unref(std::exchange(context_, nullptr));
}

std::expected<void, std::string> GtkBackend::emit(std::string_view event, const Json& payload) {
  // An invalid name is rejected at once on the caller's thread, before anything is queued.
  if (!builtin::is_valid_event_name(event)) {
    return std::unexpected("invalid event name: " + std::string(event));
  }
  // The event name and payload are copied into the work, which runs later on the main loop after
  // the caller's objects may be gone.
  return queue_.post([self = weak_from_this(), event = std::string(event), payload] {
    if (auto backend = self.lock()) backend->broadcast(event, payload);
  });
}

bool GtkBackend::has_window(std::string_view label) {
  const std::lock_guard lock(labels_mutex_);
  return labels_.contains(label);
}

std::expected<void, std::string> GtkBackend::create_window(const WindowSettings& settings) {
  // The checks run in this order: thread, loop, label, duplicate. A window is therefore created
  // only on the main thread while running, with a unique non-empty label.
  if (!on_main_thread()) return std::unexpected("windows are created on the main thread");
  if (!running_) return std::unexpected("event loop is gone");
  if (settings.label.empty()) return std::unexpected("a window needs a label");
  if (windows_.contains(settings.label)) {
    return std::unexpected("a window labelled \"" + settings.label + "\" already exists");
  }
  // The window reports each page message to on_message and its own closing to forget.
  auto window = std::make_unique<WebWindow>(
      settings, context_,
      [this](WebWindow& from, std::string_view message) { return on_message(from, message); },
      [this](const std::string& label) { forget(label); });
  // windows_ is filled before labels_, so has_window turns true only once the window is stored.
  windows_.emplace(settings.label, std::move(window));
  const std::lock_guard lock(labels_mutex_);
  labels_.insert(settings.label);
  return {};
}

std::expected<void, std::string> GtkBackend::load_url(std::string_view label, std::string url) {
  // The URL is moved into the work, which loads it later on the main loop.
  return post_to_window(label, [url = std::move(url)](WebWindow& window) { window.load(url); });
}

std::expected<void, std::string> GtkBackend::request(std::string_view label,
                                                     WindowRequest request) {
  return post_to_window(label, [request](WebWindow& window) { window.apply(request); });
}

WebWindow* GtkBackend::find_window(std::string_view label) const {
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second.get();
}

std::expected<void, std::string> GtkBackend::post_to_window(std::string_view label,
                                                            std::function<void(WebWindow&)> work) {
  // A window closed before the work runs makes the work a no-op, not an error: the request was
  // accepted when it was posted.
  return queue_.post([self = weak_from_this(), label = std::string(label), work = std::move(work)] {
    if (auto backend = self.lock()) {
      if (auto* window = backend->find_window(label)) work(*window);
    }
  });
}

std::string GtkBackend::on_message(WebWindow& window, std::string_view message) {
  // A malformed message gets an error reply without any permission check.
  auto call = parse_call(message);
  if (!call) return reply_text(std::unexpected(call.error()));
  const AppHandle app(shared_from_this());
  // Captures `window` by reference, so this handler is valid only for the duration of this call.
  const CommandHandler builtins = [&](std::string_view command, const Json& args) {
    return run_window_command(
        window, command, args,
        [this](std::string_view event, const Json& payload) { broadcast(event, payload); });
  };
  // Stays empty when the application set no dispatcher, so its command names end "not found".
  CommandHandler app_commands;
  if (options_->commands) {
    app_commands = [&](std::string_view command, const Json& args) {
      return options_->commands(command, args, app);
    };
  }
  return reply_text(
      route_call(options_->permissions, window.origin(), *call, builtins, app_commands));
}

void GtkBackend::broadcast(std::string_view event, const Json& payload) {
  // Each open window gets the event.
  for (const auto& entry : windows_) entry.second->deliver(event, payload);
}

void GtkBackend::forget(const std::string& label) {
  // Called from a window's close callback. When the last window goes while running, the
  // application hears on_last_window_closed once the maps are empty.
  windows_.erase(label);
  {
    const std::lock_guard lock(labels_mutex_);
    labels_.erase(label);
  }
  if (windows_.empty() && running_ && options_->on_last_window_closed) {
    options_->on_last_window_closed();
  }
}

}  // namespace shell
