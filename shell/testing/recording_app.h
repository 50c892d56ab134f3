/*
 * A test double for AppBackend that opens no windows. Emitted events, created windows and
 * per-window requests are appended to vectors under one mutex, and tests read copies through the
 * accessors. Tests switch on failure modes themselves: stop_loop makes load_url and request fail,
 * and fail_window_creation makes create_window return the given error. emit wakes wait_for_events
 * through a condition variable, so a test can block until launcher code on another thread has
 * emitted what it expects. handle() relies on shared_from_this, so the object must be owned by a
 * shared_ptr, as create() ensures.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/app_handle.h"

namespace shell::testing {

// An application without a window system: it records what launcher code asks of it, so unit
// tests can check emitted events and window requests. Safe from any thread.
class RecordingApp : public AppBackend, public std::enable_shared_from_this<RecordingApp> {
 public:
  struct Event {
    std::string name;
    Json payload;
  };
  struct Request {
    std::string label;
    std::string what;  // "load <url>", "unminimize", "show" or "focus"
  };

  static std::shared_ptr<RecordingApp> create() { return std::make_shared<RecordingApp>(); }
  AppHandle handle() { return AppHandle(shared_from_this()); }

  // From now on, posted window requests fail as they do once the event loop has ended.
  void stop_loop() {
    std::lock_guard lock(mutex_);
    loop_gone_ = true;
  }
  void fail_window_creation(std::string error) {
    std::lock_guard lock(mutex_);
    create_error_ = std::move(error);
  }
  void close_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    // Removes every window with this label, so has_window then reports false; recorded events and
    // requests are kept.
    std::erase_if(windows_, [&](const WindowSettings& w) { return w.label == label; });
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<WindowSettings> windows() const {
    std::lock_guard lock(mutex_);
    return windows_;
  }

  // Waits until `predicate(events())` holds; false after `timeout`.
  template <typename Predicate>
  bool wait_for_events(Predicate predicate,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mutex_);
    // The predicate runs under the lock and is checked again after each notification and on
    // spurious wake-ups; a predicate that already holds returns true at once.
    return changed_.wait_for(lock, timeout, [&] { return predicate(events_); });
  }

  std::expected<void, std::string> emit(std::string_view event, const Json& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), payload});
    }
    // The lock is released before notifying, so woken waiters can take it straight away.
    changed_.notify_all();
    return {};
  }
  bool has_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(windows_, [&](const WindowSettings& w) { return w.label == label; });
  }
  std::expected<void, std::string> create_window(const WindowSettings& settings) override {
    std::lock_guard lock(mutex_);
    // A non-empty error string means failure, and the window is then not recorded.
    if (!create_error_.empty()) return std::unexpected(create_error_);
    windows_.push_back(settings);
    return {};
  }
  std::expected<void, std::string> load_url(std::string_view label, std::string url) override {
    return record(label, "load " + url);
  }
  std::expected<void, std::string> request(std::string_view label, WindowRequest request) override {
    switch (request) {
      case WindowRequest::Unminimize:
        return record(label, "unminimize");
      case WindowRequest::Show:
        return record(label, "show");
      case WindowRequest::Focus:
        return record(label, "focus");
    }
    // Reached only for a value outside the three enumerators; it succeeds without recording
    // anything.
    return {};
  }

 private:
  std::expected<void, std::string> record(std::string_view label, std::string what) {
    std::lock_guard lock(mutex_);
    // This flag affects only load_url and request, not emit or create_window.
    if (loop_gone_) return std::unexpected("event loop is gone");
    requests_.push_back({std::string(label), std::move(what)});
    return {};
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool loop_gone_ = false;
  std::string create_error_;
  std::vector<Event> events_;
  std::vector<Request> requests_;
  std::vector<WindowSettings> windows_;
};

}  // namespace shell::testing
