/*
 * Runs boot through spawn_boot, with FakeSteps in place of the update, the engine server and
 * pruning. A RecordingApp records the published statuses and window requests. Each test waits for
 * booting() to turn false before inspecting them. The tests check phase order, the error status
 * and log line on failure, and navigation without a main window. They also check the single-boot
 * guard, status sequence numbers across boots, and the text progress_status gives each update
 * report.
 */
#include "startup/boot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <thread>

#include "platform/log.h"
#include "shell/testing/recording_app.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "windows/main_window.h"

namespace morvane::startup {
namespace {

using bundle_manager::Bundle;
using bundle_manager::OtaProgress;
using bundle_manager::ProgressCallback;
using namespace bundle_manager::progress;
using shell::testing::RecordingApp;

// Must match the URL boot builds from api_bridge::SERVER_PORT.
constexpr std::string_view kEngineUrl = "http://127.0.0.1:47147/";

// Its version 1.4.0 is what the Starting message and the start and prune calls show.
const Bundle kBundle{"1.4.0", "/data/bundles/v1.4.0"};

void wait_until_idle() {
  // eventually polls until booting() is false; the ASSERT returns only from this helper.
  ASSERT_TRUE(testing::eventually([] { return !startup::booting(); })) << "boot did not finish";
}

std::vector<std::string> phases(const std::vector<RecordingApp::Event>& events) {
  std::vector<std::string> names;
  // Each published event carries its phase as a string under "phase".
  for (const auto& e : events) names.push_back(e.payload["phase"].get<std::string>());
  return names;
}

// Steps that report `reports`, then hand out kBundle (or fail with `update_error`), and record
// what the boot asked of them.
struct FakeSteps {
  std::vector<OtaProgress> reports{};
  std::optional<std::string> update_error{};
  std::optional<std::string> start_error{};
  std::vector<std::string> calls{};

  BootSteps steps() {
    // The lambdas capture this, so the FakeSteps must outlive the boot thread; every test waits
    // for idle before it ends.
    return {
        .ensure_bundle = [this](std::string_view version, const ProgressCallback& on_progress)
            -> std::expected<Bundle, std::string> {
          calls.push_back("ensure " + std::string(version));
          // Reports are replayed in order before the outcome, so their statuses come before
          // starting or error.
          for (const auto& report : reports) on_progress(report);
          if (update_error) return std::unexpected(*update_error);
          return kBundle;
        },
        .start_server = [this](const Bundle& bundle) -> std::expected<void, std::string> {
          calls.push_back("start " + bundle.version);
          if (start_error) return std::unexpected(*start_error);
          return {};
        },
        .prune_inactive =
            [this](const Bundle& bundle) { calls.push_back("prune " + bundle.version); },
    };
  }
};

class BootTest : public ::testing::Test {
 protected:
  // boot navigates the main window, and without one it fails, as a test below shows.
  void SetUp() override { app_->create_window(windows::main_window_settings("index.html")); }

  void run_boot(FakeSteps& fake) {
    spawn_boot(app_->handle(), fake.steps());
    wait_until_idle();
  }

  std::shared_ptr<RecordingApp> app_ = RecordingApp::create();
};

TEST_F(BootTest, PhaseSequences) {
  struct Case {
    std::string name;
    std::vector<OtaProgress> reports;
    std::vector<std::string> phases;
  };
  const std::vector<Case> cases = {
      {"update downloaded and installed",
       {Checking{}, Downloading{0, 100}, Downloading{50, 100}, Downloading{100, 100}, Installing{}},
       {"checking", "downloading", "downloading", "downloading", "installing", "starting",
        "ready"}},
      {"installed bundle is up to date", {Checking{}}, {"checking", "starting", "ready"}},
      {"failed download falls back to the installed bundle",
       {Checking{}, Downloading{0, std::nullopt}, Downloading{10, std::nullopt}},
       {"checking", "downloading", "downloading", "starting", "ready"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = RecordingApp::create();
    app->create_window(windows::main_window_settings("index.html"));
    FakeSteps fake{.reports = c.reports};
    spawn_boot(app->handle(), fake.steps());
    wait_until_idle();

    EXPECT_EQ(phases(app->events()), c.phases);
    // The update is asked for the app version from config, 1.0.0 here, and start and prune receive
    // the bundle it returned.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"ensure 1.0.0", "start 1.4.0", "prune 1.4.0"}));
    const auto events = app->events();
    // The last two statuses are Starting with the bundle version, then Ready.
    EXPECT_EQ(events[events.size() - 2].payload["message"], "Starting Morvane 1.4.0…");
    EXPECT_EQ(events.back().payload["message"], "Opening Morvane…");
    ASSERT_EQ(app->requests().size(), 1u);
    EXPECT_EQ(app->requests()[0].label, "main");
    // Exactly one request, which loads the engine URL into the window labelled main.
    EXPECT_EQ(app->requests()[0].what, "load " + std::string(kEngineUrl));
  }
}

TEST_F(BootTest, FailureEndsWithOneErrorStatusAndALogLine) {
  testing::TempDir logs;
  // Logs go to a temp folder so the startup failure line can be read back.
  ASSERT_TRUE(log::install_file(logs.path(), "Morvane.log").has_value());

  struct Case {
    std::string name;
    FakeSteps fake;
    std::vector<std::string> phases;
    std::string detail;
  };
  // An update failure stops before starting, and a server failure comes after it; neither prunes
  // nor navigates.
  std::vector<Case> cases = {
      {"update fails with nothing installed",
       {.reports = {Checking{}},
        .update_error = "Couldn't download the Morvane engine: manifest fetch failed: timeout"},
       {"checking", "error"},
       "Couldn't download the Morvane engine: manifest fetch failed: timeout"},
      {"engine does not start",
       {.reports = {Checking{}}, .start_error = "Morvane server exited early"},
       {"checking", "starting", "error"},
       "Morvane server exited early"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = RecordingApp::create();
    app->create_window(windows::main_window_settings("index.html"));
    spawn_boot(app->handle(), c.fake.steps());
    wait_until_idle();

    EXPECT_EQ(phases(app->events()), c.phases);
    const auto last = app->events().back().payload;
    EXPECT_EQ(last["message"], "Morvane couldn't start");
    EXPECT_EQ(last["detail"], c.detail);
    EXPECT_EQ(last["progress"], nullptr);
    EXPECT_TRUE(app->requests().empty());
    EXPECT_EQ(std::ranges::count(c.fake.calls, "prune 1.4.0"), 0);
    EXPECT_NE(testing::read_file(logs.path() / "Morvane.log")
                  .find("[morvane_desktop_lib::startup][ERROR] startup failed: " + c.detail + "\n"),
              std::string::npos);
  }
}

TEST_F(BootTest, WithoutMainWindowTheBootFailsAtNavigation) {
  auto app = RecordingApp::create();
  FakeSteps fake{.reports = {Checking{}}};
  spawn_boot(app->handle(), fake.steps());
  wait_until_idle();

  // Ready is published before navigation, so the error follows it.
  EXPECT_EQ(phases(app->events()),
            (std::vector<std::string>{"checking", "starting", "ready", "error"}));
  EXPECT_EQ(app->events().back().payload["detail"], "main window is not open");
}

TEST_F(BootTest, RetryWhileBootingDoesNothing) {
  // The latch holds the first boot inside ensure_bundle, so the second spawn_boot finds BOOTING
  // still set.
  std::latch release(1);
  int ensure_calls = 0;
  BootSteps blocking = FakeSteps{}.steps();
  // Captures locals by reference; the test waits for idle before they go out of scope.
  blocking.ensure_bundle =
      [&](std::string_view,
          const ProgressCallback& on_progress) -> std::expected<Bundle, std::string> {
    ++ensure_calls;
    on_progress(Checking{});
    release.wait();
    return std::unexpected("offline");
  };
  spawn_boot(app_->handle(), blocking);
  // The first event proves the thread is inside ensure_bundle.
  ASSERT_TRUE(app_->wait_for_events([](const auto& events) { return events.size() == 1; }));

  spawn_boot(app_->handle(), blocking);  // the page's Retry while the first boot runs
  EXPECT_EQ(app_->events().size(), 1u);
  EXPECT_EQ(launcher_status().phase, Phase::Checking);

  release.count_down();
  wait_until_idle();
  // One call and no new events: the second spawn started nothing.
  EXPECT_EQ(ensure_calls, 1);
  EXPECT_EQ(phases(app_->events()), (std::vector<std::string>{"checking", "error"}));
}

TEST_F(BootTest, RetryAfterFailureContinuesTheSequence) {
  FakeSteps failing{.reports = {Checking{}}, .update_error = "offline"};
  run_boot(failing);
  const auto failed = launcher_status();
  ASSERT_EQ(failed.phase, Phase::Error);

  FakeSteps working{.reports = {Checking{}}};
  run_boot(working);
  const auto events = app_->events();
  ASSERT_EQ(phases(events),
            (std::vector<std::string>{"checking", "error", "checking", "starting", "ready"}));
  // The sequence number continues from the failed boot's error status, and the new status drops
  // its detail.
  EXPECT_EQ(events[2].payload["seq"], failed.seq + 1);
  EXPECT_EQ(events[2].payload["detail"], nullptr);
}

TEST(ProgressStatusTest, ReportsReadAsThePageShowsThem) {
  // The same divisor megabytes uses, so multiples of kMiB print exactly.
  constexpr std::uint64_t kMiB = 1 << 20;
  struct Case {
    OtaProgress report;
    ProgressStatus expected;
  };
  // Rounding and edge cases: 1,600,000 bytes rounds to 2 MB and 500,000 to 0; a total of 0 gives
  // no fraction; 3 MiB received of 2 clamps to 1.0; 1 of 8 bytes is 0.125, though both print as 0
  // MB.
  const std::vector<Case> cases = {
      {Checking{}, {Phase::Checking, "Checking for updates…", std::nullopt}},
      {Installing{}, {Phase::Installing, "Verifying and installing…", std::nullopt}},
      {Downloading{0, 80 * kMiB},
       {Phase::Downloading, "Downloading Morvane engine… 0 / 80 MB", 0.0}},
      {Downloading{40 * kMiB, 80 * kMiB},
       {Phase::Downloading, "Downloading Morvane engine… 40 / 80 MB", 0.5}},
      {Downloading{1'600'000, std::nullopt},
       {Phase::Downloading, "Downloading Morvane engine… 2 MB", std::nullopt}},
      {Downloading{500'000, std::nullopt},
       {Phase::Downloading, "Downloading Morvane engine… 0 MB", std::nullopt}},
      {Downloading{10, 0},
       {Phase::Downloading, "Downloading Morvane engine… 0 / 0 MB", std::nullopt}},
      {Downloading{3 * kMiB, 2 * kMiB},
       {Phase::Downloading, "Downloading Morvane engine… 3 / 2 MB", 1.0}},
      {Downloading{1, 8}, {Phase::Downloading, "Downloading Morvane engine… 0 / 0 MB", 0.125}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progress_status(c.report), c.expected) << c.expected.message;
  }
}

}  // namespace
}  // namespace morvane::startup
