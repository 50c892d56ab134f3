/*
 * Drives the main window functions against a recording app. That app logs created windows and
 * posted requests, and it can be told to fail creation, stop its loop or close a window.
 */
#include "windows/main_window.h"

#include <gtest/gtest.h>

#include "shell/testing/recording_app.h"

namespace morvane::windows {
namespace {

using shell::testing::RecordingApp;

TEST(MainWindowTest, OpensOnceWithTheMainWindowSettings) {
  auto app = RecordingApp::create();
  ASSERT_TRUE(open_main_window(app->handle(), "index.html").has_value());
  // The second call passes a different url, which must leave the first window and its url
  // untouched.
  ASSERT_TRUE(open_main_window(app->handle(), "other.html").has_value());

  const auto windows = app->windows();
  ASSERT_EQ(windows.size(), 1u);
  const auto& w = windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Morvane");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(std::tie(w.width, w.height, w.min_width, w.min_height),
            std::make_tuple(1280, 840, 960, 640));
  EXPECT_TRUE(w.resizable && w.decorations && w.centered);
  EXPECT_TRUE(app->requests().empty()) << "a second open must not reload the window";
}

TEST(MainWindowTest, CreationFailureIsReported) {
  auto app = RecordingApp::create();
  app->fail_window_creation("no display");
  EXPECT_EQ(open_main_window(app->handle(), "index.html").error(),
            "create main window: no display");
}

TEST(MainWindowTest, NavigationErrors) {
  auto app = RecordingApp::create();
  // Before any window exists, navigation fails at the lookup.
  EXPECT_EQ(navigate_main_window(app->handle(), "http://127.0.0.1:47147/").error(),
            "main window is not open");

  ASSERT_TRUE(open_main_window(app->handle(), "index.html").has_value());
  ASSERT_TRUE(navigate_main_window(app->handle(), "http://127.0.0.1:47147/").has_value());
  EXPECT_EQ(app->requests().back().what, "load http://127.0.0.1:47147/");

  // With the loop stopped the window still exists, so the error comes from load_url rather than
  // from the lookup.
  app->stop_loop();
  EXPECT_EQ(navigate_main_window(app->handle(), "http://127.0.0.1:47147/").error(),
            "navigate main window: event loop is gone");

  // Once the window is closed, the lookup fails first and no load is attempted.
  app->close_window("main");
  EXPECT_EQ(navigate_main_window(app->handle(), "http://127.0.0.1:47147/").error(),
            "main window is not open");
}

}  // namespace
}  // namespace morvane::windows
