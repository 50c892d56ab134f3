/*
 * Checks the status module in three ways. It checks the starting value seen in a fresh process and
 * the exact JSON text to_json produces, including number formatting and null cases. It also checks
 * that publish replaces every field, advances seq by one per call and emits one event per call
 * carrying the same JSON as the stored status.
 */
#include "startup/status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "shell/testing/recording_app.h"

namespace morvane::startup {
namespace {

using shell::testing::RecordingApp;

TEST(LauncherStatusTest, InitialValueBeforeAnyPublication) {
  // The "threadsafe" style re-runs this test in a fresh process, where nothing was published.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The check runs in a child process that reports by exit code, because the status is
  // process-wide and other tests in this binary may already have published.
  EXPECT_EXIT(
      {
        const bool initial =
            to_json(launcher_status()).dump() ==
            R"({"seq":0,"phase":"checking","message":"","progress":null,"detail":null})";
        std::exit(initial ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LauncherStatusTest, JsonKeepsFieldOrderAndShortestNumbers) {
  const LauncherStatus status{7, Phase::Downloading, "Downloading Morvane engine… 40 / 80 MB", 0.5,
                              std::nullopt};
  EXPECT_EQ(
      to_json(status).dump(),
      R"({"seq":7,"phase":"downloading","message":"Downloading Morvane engine… 40 / 80 MB","progress":0.5,"detail":null})");

  struct Case {
    std::optional<double> progress;
    std::string_view json;
  };
  // Each case sets only progress on a default status: NaN and infinity show non-finite values
  // dropping to null, and 1/3 shows the shortest digits that round-trip.
  const std::vector<Case> cases = {
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.0, "0.0"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nullopt, "null"},
  };
  for (const auto& c : cases) {
    LauncherStatus s;
    s.progress = c.progress;
    EXPECT_EQ(to_json(s)["progress"].dump(), c.json);
  }
}

TEST(LauncherStatusTest, PublishReplacesAllFieldsNumbersAndEmits) {
  auto app = RecordingApp::create();
  // seq is read first rather than assumed to be zero, because every test in the process shares the
  // status.
  const auto before = launcher_status().seq;

  publish(app->handle(), Phase::Error, "Morvane couldn't start", 0.25, "boom");
  publish(app->handle(), Phase::Checking, "Checking for updates…", std::nullopt, std::nullopt);

  const auto status = launcher_status();
  EXPECT_EQ(status, (LauncherStatus{before + 2, Phase::Checking, "Checking for updates…",
                                    std::nullopt, std::nullopt}));
  const auto events = app->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "launcher://status");
  EXPECT_EQ(events[0].payload["seq"], before + 1);
  EXPECT_EQ(events[0].payload["detail"], "boom");
  EXPECT_EQ(events[1].payload, to_json(status));
}

}  // namespace
}  // namespace morvane::startup
