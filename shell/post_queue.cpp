#include "shell/post_queue.h"

#include <deque>
#include <mutex>
#include <utility>

namespace shell {

struct PostQueue::State {
  std::mutex mutex;
  GMainContext* context = nullptr;
  bool open = true;
  GSource* pending = nullptr;  // the idle source that will drain `work`
  std::deque<std::function<void()>> work;

  static gboolean drain(gpointer data) {
    auto& self = **static_cast<std::shared_ptr<State>*>(data);
    std::deque<std::function<void()>> batch;
    {
      const std::lock_guard lock(self.mutex);
      batch.swap(self.work);
      if (self.pending != nullptr) g_source_unref(std::exchange(self.pending, nullptr));
    }
    for (auto& item : batch) item();
    return G_SOURCE_REMOVE;
  }
};

PostQueue::PostQueue(GMainContext* context) : state_(std::make_shared<State>()) {
  state_->context = context;
}

PostQueue::~PostQueue() { close(); }

std::expected<void, std::string> PostQueue::post(std::function<void()> work) {
  const std::lock_guard lock(state_->mutex);
  if (!state_->open) return std::unexpected("event loop is gone");
  state_->work.push_back(std::move(work));
  if (state_->pending == nullptr) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &State::drain, new std::shared_ptr<State>(state_),
                          [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
    state_->pending = source;  // keeps the reference made by g_idle_source_new
    g_source_attach(source, state_->context);
  }
  return {};
}

void PostQueue::close() {
  GSource* pending = nullptr;
  std::deque<std::function<void()>> dropped;  // destroyed outside the lock
  {
    const std::lock_guard lock(state_->mutex);
    state_->open = false;
    dropped.swap(state_->work);
    pending = std::exchange(state_->pending, nullptr);
  }
  if (pending != nullptr) {
    g_source_destroy(pending);
    g_source_unref(pending);
  }
}

}  // namespace shell
