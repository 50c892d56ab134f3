/*
 * Tests the lib hooks against a RecordingApp, which records windows and window requests and can
 * fail them on demand. The fixture points the launcher log at a temporary home; log_text reads it
 * back so tests can assert on exact log lines. counting_steps supplies a boot that fails at once
 * and counts its runs. Boots started by on_setup and launcher_retry finish in the background, so
 * tests call wait_until_idle before reading the count.
 */
#include "lib/lib.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "morvane/config.h"
#include "platform/log.h"
#include "shell/testing/recording_app.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "windows/main_window.h"

namespace morvane::lib {
namespace {

using shell::testing::RecordingApp;
using testing::read_file;

// An ASSERT inside a void helper only returns from the helper, so a boot that never finishes fails
// the test without stopping it.
void wait_until_idle() {
  ASSERT_TRUE(testing::eventually([] { return !startup::booting(); })) << "boot did not finish";
}

// A boot that fails at once and counts how often it was asked to run.
startup::BootSteps counting_steps(int& boots) {
  // boots is captured by reference, so the counter must outlive the steps; tests pass the
  // fixture's boots_.
  return {
      .ensure_bundle = [&boots](std::string_view, const bundle_manager::ProgressCallback&)
          -> std::expected<bundle_manager::Bundle, std::string> {
        ++boots;
        return std::unexpected("offline");
      },
      .start_server = [](const bundle_manager::Bundle&) -> std::expected<void, std::string> {
        return {};
      },
      .prune_inactive = [](const bundle_manager::Bundle&) {},
  };
}

class LibTest : public ::testing::Test {
 protected:
  // Runs after home_ is constructed, so the log file is installed under the temporary home rather
  // than the real one.
  void SetUp() override { ASSERT_TRUE(install_launcher_log().has_value()); }
  std::string log_text() const { return read_file(home_.log_dir() / "Morvane.log"); }

  testing::TempHome home_;
  std::shared_ptr<RecordingApp> app_ = RecordingApp::create();
  int boots_ = 0;
};

TEST_F(LibTest, LogLivesInTheStateDirectory) {
  log::info(kLogTarget, "hello");
  // The log writes each line as "[target][LEVEL] message" followed by a newline.
  EXPECT_TRUE(log_text().ends_with("[morvane_desktop_lib][INFO] hello\n"));
}

// Names one character off, wrong in case, or empty must not be taken as a launcher command.
TEST_F(LibTest, CommandsAreMatchedExactly) {
  const auto steps = counting_steps(boots_);
  const std::vector<std::string_view> not_ours = {"launcher_statu", "launcher_statuss",
                                                  "Launcher_status", "ota_statuz", ""};
  for (const auto name : not_ours) {
    EXPECT_FALSE(dispatch_command(name, app_->handle(), steps).has_value()) << name;
  }

  const auto status = dispatch_command("launcher_status", app_->handle(), steps);
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ((*status)->dump(), startup::to_json(startup::launcher_status()).dump());

  const auto ota = dispatch_command("ota_status", app_->handle(), steps);
  ASSERT_TRUE(ota && ota->has_value());
  // A fresh home has no active bundle, so path and version are null and only the configured
  // manifest URL is set.
  EXPECT_EQ((*ota)->dump(), R"({"activePath":null,"activeVersion":null,"manifestUrl":")" +
                                std::string(config::kManifestUrl) + R"("})");
}

// The null answer comes back before the boot ends; the count is read only after waiting.
TEST_F(LibTest, RetryAnswersNullAtOnceAndBoots) {
  const auto retry = dispatch_command("launcher_retry", app_->handle(), counting_steps(boots_));
  ASSERT_TRUE(retry && retry->has_value());
  EXPECT_TRUE((*retry)->is_null());
  wait_until_idle();
  EXPECT_EQ(boots_, 1);
}

TEST_F(LibTest, SetupOpensTheLauncherPageAndBoots) {
  on_setup(app_->handle(), counting_steps(boots_));
  wait_until_idle();
  ASSERT_EQ(app_->windows().size(), 1u);
  EXPECT_EQ(app_->windows()[0].url, "index.html");
  EXPECT_EQ(boots_, 1);
}

// on_setup still boots after a window failure, and the logged text carries the window error as
// "create main window: no display".
TEST_F(LibTest, SetupCarriesOnWhenTheWindowFailsToOpen) {
  app_->fail_window_creation("no display");
  on_setup(app_->handle(), counting_steps(boots_));
  wait_until_idle();
  EXPECT_EQ(boots_, 1);
  EXPECT_NE(log_text().find("[morvane_desktop_lib][ERROR] failed to open main window: create "
                            "main window: no display\n"),
            std::string::npos);
}

TEST_F(LibTest, SecondInstanceBringsTheMainWindowForward) {
  constexpr std::string_view kLine =
      "[morvane_desktop_lib][INFO] second Morvane instance requested; focusing existing window\n";

  // Without a main window no request reaches the app.
  on_second_instance(app_->handle());  // no window yet: only the log line
  EXPECT_TRUE(app_->requests().empty());

  ASSERT_TRUE(windows::open_main_window(app_->handle(), "index.html").has_value());
  on_second_instance(app_->handle());
  std::vector<std::string> asked;
  for (const auto& r : app_->requests()) asked.push_back(r.label + " " + r.what);
  EXPECT_EQ(asked, (std::vector<std::string>{"main unminimize", "main show", "main focus"}));

  // After stop_loop the requests fail, yet all three are still sent and the log line is written
  // again.
  app_->stop_loop();  // requests now fail; the callback still makes all three and logs
  on_second_instance(app_->handle());

  const auto text = log_text();
  std::size_t lines = 0;
  // Searching again from at + 1 counts each occurrence once: three calls, three lines.
  for (auto at = text.find(kLine); at != std::string::npos; at = text.find(kLine, at + 1)) ++lines;
  EXPECT_EQ(lines, 3u);
}

}  // namespace
}  // namespace morvane::lib
