// The application builder and event loop in this process: plug-in order and failures, the log
// routing, the setup hook and the run events.

#include "shell/app.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>

#include "shell/single_instance.h"

namespace shell {
namespace {

// One captured sink call; the defaulted equality lets the test compare whole vectors of records
// and find a single record with std::ranges::find.
struct Record {
  std::string target;
  LogLevel level;
  std::string message;
  bool operator==(const Record&) const = default;
};

// Collects what a logging plugin's sink receives. The mutex is needed because records may arrive
// from any thread, as the thread record in the routing test shows. records() hands back a copy
// taken under the same lock.
class Recorder {
 public:
  // The sink captures this, so the Recorder must outlive every call the app makes through it.
  LogSink sink() {
    return [this](std::string_view target, LogLevel level, std::string_view message) {
      const std::lock_guard lock(mutex_);
      records_.push_back({std::string(target), level, std::string(message)});
    };
  }
  std::vector<Record> records() {
    const std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<Record> records_;
};

// No accessibility bus here: GTK's bridge to it would only warn and leak.
[[maybe_unused]] const bool kNoAccessibilityBridge = setenv("NO_AT_BRIDGE", "1", 1) == 0;

// Adds the process id, so test processes running at the same time never share an identifier or the
// socket path derived from it.
std::string unique_identifier() { return "dev.shell.test.app" + std::to_string(getpid()); }

// A plugin whose init fails stops the build. build() returns that error text, no later plugin's
// init runs, and the requested single-instance socket file is never created.
TEST(Build, AFailingLoggingPluginFailsTheBuildBeforeLaterPlugins) {
  const std::string identifier = unique_identifier();
  bool second_started = false;
  auto app = Builder("Test", identifier)
                 .plugin({.init =
                              [] {
                                return std::expected<void, std::string>(
                                    std::unexpected("create logs dir: denied"));
                              },
                          .sink = {}})
                 .plugin({.init =
                              [&] {
                                second_started = true;
                                return std::expected<void, std::string>{};
                              },
                          .sink = {}})
                 .single_instance(identifier, {})
                 .build();
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error(), "create logs dir: denied");
  EXPECT_FALSE(second_started);
  EXPECT_FALSE(std::filesystem::exists(SingleInstance::socket_path(identifier)));
}

TEST(Build, RejectsRemoteOriginsThatAreNotOrigins) {
  for (const std::string origin :
       {"", "not a url", "127.0.0.1:47147", "shell://app", "about:blank"}) {
    auto app = Builder("Test", unique_identifier()).remote_origin(origin).build();
    ASSERT_FALSE(app) << origin;
    EXPECT_EQ(app.error(), "invalid remote origin: " + origin);
  }
}

// Build leaves SIGPIPE ignored for the process, so writing to a pipe whose read end is closed
// fails with EPIPE instead of killing the test.
TEST(Build, IgnoresSigpipeSoAClosedOutputCannotEndTheProcess) {
  auto app = Builder("Test", unique_identifier()).build();
  ASSERT_TRUE(app) << app.error();
  std::array<int, 2> pipe_ends{};
  ASSERT_EQ(pipe(pipe_ends.data()), 0);
  close(pipe_ends[0]);
  EXPECT_EQ(write(pipe_ends[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(pipe_ends[1]);
}

// GLib levels map onto LogLevel as the expected list shows: CRITICAL to Error, WARNING to Warn,
// MESSAGE and INFO to Info, and DEBUG to Debug. log_record writes under the target shell.
TEST(Build, RoutesEveryLibraryRecordToTheLoggingSink) {
  Recorder recorder;
  auto app = Builder("Test", unique_identifier())
                 .plugin({.init = [] { return std::expected<void, std::string>{}; },
                          .sink = recorder.sink()})
                 .build();
  ASSERT_TRUE(app) << app.error();

  const std::vector<Record> expected = {
      {"Gtk", LogLevel::Error, "critical from gtk"}, {"GLib-GIO", LogLevel::Warn, "a warning"},
      {"WebKit", LogLevel::Info, "a message"},       {"Gdk", LogLevel::Info, "some info"},
      {"Gtk", LogLevel::Debug, "debugging detail"},  {"shell", LogLevel::Warn, "own record"},
  };
  g_log("Gtk", G_LOG_LEVEL_CRITICAL, "%s", "critical from gtk");
  g_log("GLib-GIO", G_LOG_LEVEL_WARNING, "%s", "a warning");
  g_log("WebKit", G_LOG_LEVEL_MESSAGE, "%s", "a message");
  g_log("Gdk", G_LOG_LEVEL_INFO, "%s", "some info");
  g_log("Gtk", G_LOG_LEVEL_DEBUG, "%s", "debugging detail");
  log_record(LogLevel::Warn, "own record");
  // Records from other threads arrive too.
  std::thread([] { g_log("Gtk", G_LOG_LEVEL_WARNING, "%s", "from a thread"); }).join();

  auto records = recorder.records();
  // Drops the record logged from the helper thread; the size check then requires that exactly one
  // such record arrived.
  std::erase_if(records, [](const Record& r) { return r.message.find("from a thread") == 0; });
  EXPECT_EQ(records.size(), recorder.records().size() - 1) << "the thread's record is missing";
  // GTK's own start-up may have logged before the records above; keep only ours.
  std::vector<Record> ours;
  // Filtering keeps arrival order, so the final comparison checks order as well as content.
  for (const auto& record : records) {
    if (std::ranges::find(expected, record) != expected.end()) ours.push_back(record);
  }
  EXPECT_EQ(ours, expected);
}

TEST(Run, CallsSetupOnTheLoopThenReportsReadyAndEndsOnTermination) {
  std::vector<std::string> order;
  std::thread::id setup_thread;
  auto app = Builder("Test", unique_identifier())
                 .setup([&](const AppHandle&) {
                   setup_thread = std::this_thread::get_id();
                   order.emplace_back("setup");
                 })
                 .build();
  ASSERT_TRUE(app) << app.error();
  const AppHandle handle = app->handle();
  std::expected<void, std::string> from_other_thread;

  // The callback runs on the loop. Ready comes first, and there a window request from another
  // thread must fail. SIGTERM follows, which the app turns into ExitRequested, then Exit and a
  // zero status.
  const int status = app->run([&](const AppHandle& app_handle, RunEvent event) {
    switch (event) {
      case RunEvent::Ready:
        order.emplace_back("ready");
        // join() makes the result visible before SIGTERM is raised and before the checks after
        // run.
        std::thread([&] {
          WindowSettings settings;
          settings.label = "late";
          from_other_thread = app_handle.create_window(settings);
        }).join();
        raise(SIGTERM);
        break;
      case RunEvent::ExitRequested:
        order.emplace_back("exit requested");
        break;
      case RunEvent::Exit:
        order.emplace_back("exit");
        break;
    }
  });

  EXPECT_EQ(status, 0);
  EXPECT_EQ(order, (std::vector<std::string>{"setup", "ready", "exit requested", "exit"}));
  // setup ran on the thread that called run, which is the thread the loop runs on.
  EXPECT_EQ(setup_thread, std::this_thread::get_id());
  ASSERT_FALSE(from_other_thread);
  EXPECT_EQ(from_other_thread.error(), "windows are created on the main thread");

  // The handle copied before run outlives the loop; emit and create_window on it fail instead of
  // reaching a finished loop.
  const auto late_emit = handle.emit("late", Json::object());
  ASSERT_FALSE(late_emit);
  EXPECT_EQ(late_emit.error(), "event loop is gone");
  WindowSettings settings;
  settings.label = "late";
  const auto late_window = handle.create_window(settings);
  ASSERT_FALSE(late_window);
  EXPECT_EQ(late_window.error(), "event loop is gone");
  EXPECT_EQ(app->run({}), 1) << "an application runs once";
}

}  // namespace
}  // namespace shell
