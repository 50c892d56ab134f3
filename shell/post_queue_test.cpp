#include "shell/post_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace shell {
namespace {

// A private main context, iterated by the test until `done` holds or a generous deadline passes.
class PostQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { context_ = g_main_context_new(); }
  void TearDown() override { g_main_context_unref(context_); }

  template <typename Done>
  bool iterate_until(Done done) {
    bool expired = false;
    GSource* deadline = g_timeout_source_new_seconds(60);
    g_source_set_callback(
        deadline,
        [](gpointer flag) {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    g_source_attach(deadline, context_);
    while (!done() && !expired) g_main_context_iteration(context_, TRUE);
    g_source_destroy(deadline);
    g_source_unref(deadline);
    return done();
  }

  GMainContext* context_ = nullptr;
};

TEST_F(PostQueueTest, RunsWorkFromManyThreadsOnTheLoopInTheOrderEachPosted) {
  PostQueue queue(context_);
  constexpr std::size_t kPerThread = 500;
  std::vector<std::pair<std::size_t, std::size_t>> ran;  // touched on the loop thread only
  std::vector<std::thread> posters;
  for (std::size_t thread = 0; thread < 3; ++thread) {
    posters.emplace_back([&, thread] {
      for (std::size_t i = 0; i < kPerThread; ++i) {
        ASSERT_TRUE(queue.post([&ran, thread, i] { ran.emplace_back(thread, i); }));
      }
    });
  }
  ASSERT_TRUE(iterate_until([&] { return ran.size() == 3 * kPerThread; }));
  for (auto& poster : posters) poster.join();
  std::vector<std::size_t> next(3, 0);
  for (const auto& [thread, i] : ran) EXPECT_EQ(i, next[thread]++);
}

TEST_F(PostQueueTest, WorkPostedByWorkRunsAfterWhatWasAlreadyWaiting) {
  PostQueue queue(context_);
  std::vector<std::string> ran;
  ASSERT_TRUE(queue.post([&] {
    ran.emplace_back("a");
    ASSERT_TRUE(queue.post([&] { ran.emplace_back("c"); }));
  }));
  ASSERT_TRUE(queue.post([&] { ran.emplace_back("b"); }));
  ASSERT_TRUE(iterate_until([&] { return ran.size() == 3; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(PostQueueTest, AfterCloseWorkIsRefusedAndWaitingWorkIsDroppedUnrun) {
  std::atomic<int> ran = 0;
  auto token = std::make_shared<int>(0);
  {
    PostQueue queue(context_);
    ASSERT_TRUE(queue.post([&ran, token] { ++ran; }));
    queue.close();
    const auto refused = queue.post([&ran] { ++ran; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "event loop is gone");
  }
  while (g_main_context_iteration(context_, FALSE) != FALSE) {
  }
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(token.use_count(), 1) << "the dropped work still holds what it captured";
}

}  // namespace
}  // namespace shell
