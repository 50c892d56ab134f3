#pragma once

#include <glib.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace shell {

// Work handed to the main loop from any thread, run there in the order it was handed in.
class PostQueue {
 public:
  explicit PostQueue(GMainContext* context);
  PostQueue(const PostQueue&) = delete;
  PostQueue& operator=(const PostQueue&) = delete;
  ~PostQueue();

  // Fails with "event loop is gone" once the queue is closed.
  std::expected<void, std::string> post(std::function<void()> work);
  // From now on posts fail; work not yet run is dropped.
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace shell
