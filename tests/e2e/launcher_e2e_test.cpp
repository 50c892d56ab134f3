// The real launcher, end to end: its own X server, a loopback HTTPS update server that
// publishes bundles made with morvane-bundle, a real Node.js engine whose page reports what the
// shell lets it do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "api_bridge/child_process.h"
#include "api_bridge/port.h"
#include "desktop.h"
#include "support/https_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "test_app.h"

namespace morvane::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// These paths and the port come from build definitions; kEngine is the engine source that the
// publisher tool packs in every test.
const fs::path kSecrets = MORVANE_E2E_SECRETS;
const fs::path kLauncher = MORVANE_E2E_LAUNCHER;
const fs::path kPackages = MORVANE_E2E_PACKAGES;
const fs::path kBundleTool = MORVANE_BUNDLE_TOOL;
const fs::path kEngine = fs::path(MORVANE_SOURCE_DIR) / "tests/e2e/engine";
const fs::path kScreenshots = fs::path(MORVANE_SOURCE_DIR) / "tests/output/e2e";
constexpr std::uint16_t kUpdatePort = MORVANE_E2E_UPDATE_PORT;
// The launcher page's button colour in the light and the dark appearance.
constexpr unsigned kButtonColour = 0x18181b;
// find_solid_block compares exact bytes, so these values must equal the rendered button pixels.
constexpr unsigned kDarkButtonColour = 0xfafafa;

using testing::eventually;

// Signal 0 only checks that the pid exists and may be signalled, so a zombie that has not been
// reaped still counts as alive.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// One run of the launcher executable with its output in a file.
class Launcher {
 public:
  Launcher(const fs::path& executable, const fs::path& home, const std::string& display,
           const fs::path& output, const std::vector<std::string>& extra_environment) {
    std::vector<std::string> settings = {"HOME=" + home.string(), "DISPLAY=" + display};
    settings.insert(settings.end(), extra_environment.begin(), extra_environment.end());
    // The launcher must use the temporary home and reach the loopback server directly.
    const auto environment = testing::environment_with(settings, [](std::string_view name) {
      return name.starts_with("XDG_") || name.ends_with("_proxy") || name.ends_with("_PROXY");
    });
    // O_APPEND, unlike the truncation in run_command, lets a second launch in the same test add to
    // launcher.txt instead of erasing the first run's output.
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    auto child = api_bridge::ChildProcess::spawn({.program = executable,
                                                  .arguments = {},
                                                  .working_directory = home,
                                                  .environment = environment,
                                                  .stdout_fd = out,
                                                  .stderr_fd = out});
    ::close(out);
    if (!child) throw std::runtime_error("cannot start the launcher: " + child.error());
    // child_ stays empty only if spawn fails, and the constructor throws in that case, so a
    // constructed Launcher always holds a child.
    child_.emplace(std::move(*child));
  }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;
  // Killing and reaping on destruction is what ends a test's launcher when it goes out of scope,
  // which the offline test relies on.
  ~Launcher() {
    if (child_) (void)child_->kill();
    if (child_) (void)child_->wait();
  }

  pid_t pid() const { return child_->pid(); }
  // Polls try_wait until it yields a status or eventually gives up; an empty result means the
  // process was still running at the deadline.
  std::optional<api_bridge::ExitStatus> wait_exit() {
    std::optional<api_bridge::ExitStatus> status;
    eventually([&] {
      auto polled = child_->try_wait();
      if (polled && *polled) status = **polled;
      return status.has_value();
    });
    return status;
  }
  // SIGKILL cannot be caught, so the launcher runs none of its own shutdown code; the child is not
  // reaped here and is left for the destructor.
  void kill_hard() const { ::kill(child_->pid(), SIGKILL); }

 private:
  std::optional<api_bridge::ChildProcess> child_;
};

class LauncherEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(kScreenshots); }

  // The server presents certificates from the test CA, which it reaches through a pointer to ca_.
  void start_update_server() {
    server_.emplace(testing::HttpsServer::Options{
        .scheme = testing::HttpsServer::Scheme::kHttps, .port = kUpdatePort, .ca = &ca_});
  }

  // Packs the test engine as `version` with the publisher tool and publishes it.
  void publish(const std::string& version) {
    // Each version gets its own output directory under the work dir, where the tool writes
    // manifest.json and the engine zip.
    const auto out = work_.path() / ("publish-" + version);
    const auto url = server_->url("/engine-" + version + ".zip");
    // The tool's output goes to pack.txt and is printed only when packing fails.
    ASSERT_EQ(
        run_command({kBundleTool.string(), "pack", kEngine.string(), "--version", version, "--url",
                     url, "--key", (kSecrets / "signing.key").string(), "--out", out.string()},
                    {}, work_.path() / "pack.txt"),
        0)
        << testing::read_file(work_.path() / "pack.txt");
    // Each publish replaces the manifest route, so the launcher sees the last published version as
    // the newest.
    server_->set_route("/manifest.json", {.body = testing::read_file(out / "manifest.json")});
    server_->set_route("/engine-" + version + ".zip",
                       {.body_file = out / ("morvane-engine-" + version + ".zip")});
  }

  std::unique_ptr<Launcher> launch(const fs::path& executable = kLauncher,
                                   const std::vector<std::string>& extra_environment = {}) {
    // Every launch shares the same home, display and output file, so a second launch sees the data
    // the first one installed.
    return std::make_unique<Launcher>(executable, home_.home(), display_.name(),
                                      work_.path() / "launcher.txt", extra_environment);
  }

  std::vector<Json> reports() const {
    std::vector<Json> entries;
    std::ifstream in(home_.data_dir() / "e2e-report.jsonl");
    // Each line of the report file is one JSON object; a missing file gives an empty list, and a
    // line that is not complete JSON makes parse throw.
    for (std::string line; std::getline(in, line);) entries.push_back(Json::parse(line));
    return entries;
  }
  // The first report of `event` from the engine of `version`.
  Json wait_for_report(const std::string& event, const std::string& version) const {
    Json found;
    // The whole file is reread on each poll, and the first matching entry in file order is
    // returned. On timeout the result is an empty Json and the test records a failure.
    const bool seen = eventually([&] {
      for (const auto& entry : reports()) {
        if (entry["event"] == event && entry["version"] == version) {
          found = entry;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(seen) << "no " << event << " report from engine " << version << "\n"
                      << launcher_output();
    return found;
  }

  std::string log() const {
    const auto path = home_.log_dir() / "Morvane.log";
    // Returns empty rather than throwing when the log does not exist yet.
    return fs::exists(path) ? testing::read_file(path) : "";
  }
  bool log_has(const std::string& text) const { return log().find(text) != std::string::npos; }
  std::string launcher_output() const {
    const auto path = work_.path() / "launcher.txt";
    return fs::exists(path) ? testing::read_file(path) : "";
  }

  // The engine a launcher runs, once it listens.
  pid_t engine_pid() const {
    pid_t pid = -1;
    eventually([&] {
      // The engine is found by which process listens on the server port, not by process ancestry;
      // the first listener is taken.
      const auto holders = api_bridge::port_listeners(api_bridge::SERVER_PORT);
      if (holders.empty()) return false;
      pid = holders.front();
      return true;
    });
    return pid;
  }

  testing::TempHome home_;
  testing::TempDir work_;
  shell::testing::PrivateDisplay display_;
  // Declared before server_, so the CA outlives the server that points at it.
  testing::TestCa ca_ = testing::TestCa::load(kSecrets / "ca.pem", kSecrets / "ca.key");
  std::optional<testing::HttpsServer> server_;
};

TEST_F(LauncherEndToEnd, FirstStartInstallsTheEngineAndShowsIt) {
  start_update_server();
  publish("1.0.0");
  auto launcher = launch();

  // The webview itself asked the engine for its page, and the page ran in it.
  const auto request = wait_for_report("page-request", "1.0.0");
  EXPECT_NE(request.value("userAgent", "").find("WebKit"), std::string::npos) << request.dump();
  const auto checks = wait_for_report("page-checks", "1.0.0");
  EXPECT_EQ(checks["hasShell"], true);
  EXPECT_EQ(checks["listen"], "ok");
  EXPECT_EQ(checks["echo"], Json({{"n", 42}})) << "an event the page emitted came back to it";
  EXPECT_TRUE(checks["innerSize"].is_object()) << checks.dump();
  // Each of these commands must be refused to the engine page with the shell's ACL message.
  for (const std::string command : {"ota_status", "launcher_status", "launcher_retry"}) {
    EXPECT_EQ(checks[command], "Command " + command + " not allowed by ACL");
  }

  const auto installed = home_.data_dir() / "bundles" / "v1.0.0";
  EXPECT_TRUE(fs::is_regular_file(installed / "server.js"));
  // active.json must name the installed bundle directory by its full path.
  EXPECT_NE(testing::read_file(home_.data_dir() / "active.json").find(installed.string()),
            std::string::npos);

  // Every line of the launcher's log has the house format, and the milestones are there.
  const std::regex line_format(
      R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[[^\]\[]+\]\[(ERROR|WARN|INFO|DEBUG|TRACE)\] .*)");
  // Every line must carry a bracketed date, time, target and level before the message.
  std::istringstream lines(log());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, line_format)) << line;
  }
  for (const std::string expected : {
           "[morvane_desktop_lib::bundle_manager][INFO] OTA bundle installed: v1.0.0\n",
           "[morvane_desktop_lib::api_bridge][INFO] starting Morvane server v1.0.0: ",
           "[morvane_desktop_lib::api_bridge][INFO] Morvane server listening on "
           "http://127.0.0.1:47147\n",
       }) {
    EXPECT_TRUE(log_has(expected)) << expected << "\n" << log();
  }

  // A second start hands over to this one and ends at once.
  const auto hand_over_line =
      "[morvane_desktop_lib][INFO] second Morvane instance requested; focusing existing window";
  // This is checked first, so a later match can only come from the second start.
  EXPECT_FALSE(log_has(hand_over_line));
  auto second = launch();
  const auto second_status = second->wait_exit();
  ASSERT_TRUE(second_status.has_value());
  EXPECT_TRUE(second_status->success()) << second_status->text();
  // The first instance may log the hand-over after the second has already exited, so the log is
  // polled.
  EXPECT_TRUE(eventually([&] { return log_has(hand_over_line); }));
  EXPECT_TRUE(process_alive(launcher->pid()));

  // Closing the window quits the launcher, and the engine goes with it.
  const pid_t engine = engine_pid();
  ASSERT_GT(engine, 0);
  const auto window = find_window(display_.name(), launcher->pid());
  ASSERT_TRUE(window.has_value());
  // The time from the close request to the engine's disappearance is measured and printed, not
  // asserted.
  const auto closed_at = Clock::now();
  request_close(display_.name(), *window);
  EXPECT_TRUE(eventually([&] { return !process_alive(engine); }));
  const auto engine_gone = Clock::now() - closed_at;
  const auto exit_status = launcher->wait_exit();
  ASSERT_TRUE(exit_status.has_value());
  EXPECT_TRUE(exit_status->success()) << exit_status->text();
  std::cout << "engine ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(engine_gone).count()
            << " ms after the window was closed\n";
}

TEST_F(LauncherEndToEnd, OfflineStartRunsTheInstalledEngine) {
  start_update_server();
  publish("1.0.0");
  {
    auto first = launch();
    wait_for_report("page-checks", "1.0.0");
  }                 // killed; the engine ends with it, by the closed pipe
  // Resetting server_ stops the HTTPS server, so the manifest fetch fails on the next start.
  server_.reset();  // offline from now on
  // Old reports are removed so that wait_for_report can only find ones from the second start.
  fs::remove(home_.data_dir() / "e2e-report.jsonl");

  const auto started = Clock::now();
  auto launcher = launch();
  wait_for_report("page-checks", "1.0.0");
  std::cout << "offline start to the engine page: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()
            << " ms\n";
  // This warning shows that the update check failed and the cached version ran.
  EXPECT_TRUE(
      log_has("[morvane_desktop_lib::bundle_manager][WARN] OTA update skipped, running "
              "cached v1.0.0: manifest fetch failed: "));
}

TEST_F(LauncherEndToEnd, KilledLauncherTakesItsEngineAlong) {
  start_update_server();
  publish("1.0.0");
  auto launcher = launch();
  wait_for_report("page-checks", "1.0.0");
  const pid_t engine = engine_pid();
  ASSERT_GT(engine, 0);

  // Nothing else stops the engine here, so its exit shows that its life is tied to the launcher's.
  launcher->kill_hard();
  EXPECT_TRUE(eventually([&] { return !process_alive(engine); }))
      << "the engine outlived its launcher";
}

TEST_F(LauncherEndToEnd, FailedStartShowsTheErrorAndRetryBootsAgain) {
  start_update_server();
  // This build of the engine fails its first start, which drives the launcher to its error panel.
  publish("1.0.0-exit-once");
  auto launcher = launch();

  ASSERT_TRUE(eventually([&] { return log_has("startup failed: "); })) << log();
  EXPECT_TRUE(log_has("e2e engine: failing its first start on purpose")) << log();

  // The error panel is on screen: find its Retry button and click it like a person would.
  std::optional<std::pair<int, int>> retry;
  const auto error_shot = kScreenshots / "launcher-error-light.png";
  ASSERT_TRUE(eventually([&] {
    screenshot(display_.name(), error_shot);
    // The block must be at least 16 pixels wide and 20 rows tall; screenshots are retaken until
    // the panel has been drawn.
    retry = find_solid_block(error_shot, kButtonColour, 16, 20);
    return retry.has_value();
  }));
  // The click is a real pointer event at the block's centre, so it reaches the webview as input.
  click(display_.name(), retry->first, retry->second);

  // The retried start runs the same version, now past its one planned failure.
  const auto checks = wait_for_report("page-checks", "1.0.0-exit-once");
  EXPECT_EQ(checks["listen"], "ok");
  screenshot(display_.name(), kScreenshots / "engine-page.png");
}

TEST_F(LauncherEndToEnd, LauncherPageFollowsTheDarkAppearance) {
  // No update server and nothing installed: the page ends on its error panel.
  auto launcher = launch(kLauncher, {"GTK_THEME=Adwaita:dark"});
  ASSERT_TRUE(eventually([&] { return log_has("startup failed: "); })) << log();

  const auto shot = kScreenshots / "launcher-error-dark.png";
  EXPECT_TRUE(eventually([&] {
    screenshot(display_.name(), shot);
    // In the dark appearance the button is light, so the same scan looks for kDarkButtonColour.
    return find_solid_block(shot, kDarkButtonColour, 16, 20).has_value();
  })) << "no light Retry button on the dark page; see "
      << shot;
}

TEST_F(LauncherEndToEnd, InstalledPackageRunsTheEngineWithItsOwnNode) {
  std::optional<fs::path> package;
  for (const auto& entry : fs::directory_iterator(kPackages)) {
    // If several .deb files exist, the last one the iterator yields is used, and directory order
    // is unspecified.
    if (entry.path().extension() == ".deb") package = entry.path();
  }
  ASSERT_TRUE(package.has_value()) << "no .deb in " << kPackages;
  const auto root = work_.path() / "root";
  // dpkg-deb -x unpacks the package contents without installing the package.
  ASSERT_EQ(run_command({"dpkg-deb", "-x", package->string(), root.string()}), 0);
  const auto node = root / "usr/lib/morvane/node";
  ASSERT_TRUE(fs::is_regular_file(node));
  EXPECT_TRUE(fs::is_regular_file(root / "usr/share/applications/dev.morvane.desktop.desktop"));
  EXPECT_TRUE(
      fs::is_regular_file(root / "usr/share/icons/hicolor/256x256/apps/dev.morvane.desktop.png"));

  start_update_server();
  publish("1.0.0");
  auto launcher = launch(root / "usr/bin/morvane");  // through the command's link, as a user would
  wait_for_report("page-checks", "1.0.0");
  // The start line must name the packaged node binary under the unpacked root, followed by a
  // space.
  EXPECT_TRUE(log_has("[morvane_desktop_lib::api_bridge][INFO] starting Morvane server v1.0.0: " +
                      node.string() + " "))
      << log();
  EXPECT_FALSE(log_has("bundled Node.js runtime not found"));
}

}  // namespace
}  // namespace morvane::e2e
