// The launcher as a process of its own (engine_starter): what happens to the engine when the
// launcher dies, and how a launcher inside an application package runs Node.js.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <regex>

#include "api_bridge/port.h"
#include "api_bridge/server.h"
#include "platform/strict_json.h"
#include "supervision/engine_fixtures.h"

namespace morvane::api_bridge {
namespace {

namespace fs = std::filesystem;
using namespace supervision_testing;
using testing::read_file;

class LauncherProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Engines orphaned by a killed launcher come to this process, which can then see how they
    // end and leaves none behind.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  // Runs `launcher` on a test engine and returns once it reports the engine's pid.
  pid_t start_engine(const fs::path& launcher, const char* fixture) {
    const int out = ::open(output().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto child = ChildProcess::spawn({.program = launcher,
                                      .arguments = {engine_fixture(fixture).string(), "4.2.0"},
                                      .working_directory = home_.home(),
                                      .environment = environment_with({}),
                                      .stdout_fd = out,
                                      .stderr_fd = out});
    ::close(out);
    EXPECT_TRUE(child) << child.error();
    launcher_.emplace(std::move(*child));
    std::smatch match;
    std::string text;
    const std::regex engine_line(R"(\nengine (\d+)\n)");
    EXPECT_TRUE(eventually([&] {
      text = "\n" + read_file(output());
      return std::regex_search(text, match, engine_line) ||
             text.find("\nerror: ") != std::string::npos;
    })) << text;
    EXPECT_FALSE(match.empty()) << text;
    return match.empty() ? -1 : std::stoi(match[1]);
  }

  // Kills the launcher outright and waits for the orphaned engine to end by itself.
  ExitStatus kill_launcher_and_collect(pid_t engine) {
    EXPECT_EQ(::kill(launcher_->pid(), SIGKILL), 0);
    const auto launcher_status = launcher_->wait();
    EXPECT_TRUE(launcher_status && launcher_status->text() == "signal: 9 (SIGKILL)");
    int status = 0;
    EXPECT_TRUE(eventually([&] { return ::waitpid(engine, &status, WNOHANG) == engine; }))
        << "the engine outlived its launcher";
    return ExitStatus{status};
  }

  fs::path output() const { return home_.home() / "launcher-output.txt"; }

  const testing::TempHome home_;
  std::optional<ChildProcess> launcher_;
};

TEST_F(LauncherProcessTest, AnEngineEndsByItselfWhenItsLauncherIsKilled) {
  const pid_t engine = start_engine(MORVANE_ENGINE_STARTER, "healthy");
  ASSERT_GT(engine, 0);
  ASSERT_TRUE(accepts_connections(SERVER_PORT));

  const auto status = kill_launcher_and_collect(engine);
  EXPECT_EQ(status.text(), "exit status: 0");
  EXPECT_TRUE(file_contains(home_.data_dir() / "logs" / "server.log", "exiting with code 0"));
  EXPECT_FALSE(accepts_connections(SERVER_PORT));
  EXPECT_TRUE(port_listeners().empty());
}

TEST_F(LauncherProcessTest, APackagedLauncherRunsACopyOfItsNode) {
  // Morvane.app/Contents/MacOS holding the launcher and, beside it, the machine's Node.js.
  const fs::path macos = home_.home() / "Install" / "Morvane.app" / "Contents" / "MacOS";
  fs::create_directories(macos);
  fs::copy_file(MORVANE_ENGINE_STARTER, macos / "morvane");
  const char* node = MORVANE_NODE;
  fs::create_symlink(node, macos / "node");
  const fs::path runtime = home_.data_dir() / "runtime";

  const pid_t engine = start_engine(macos / "morvane", "contract");
  ASSERT_GT(engine, 0);

  EXPECT_EQ(fs::file_size(runtime / "node"), fs::file_size(node));
  EXPECT_EQ(fs::status(runtime / "node").permissions(), fs::perms(0755));
  EXPECT_TRUE(file_contains(
      output(), fmt::format("[morvane_desktop_lib::api_bridge][INFO] copied bundled Node out of "
                            "the app bundle \u2192 {}\n",
                            (runtime / "node").string())));
  EXPECT_FALSE(file_contains(output(), "bundled Node.js runtime not found"));

  const auto report = platform::parse_json_strict(read_file(home_.data_dir() / "contract.json"));
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["cmdline"][0], (runtime / "node").string());
  EXPECT_EQ((*report)["env"]["PATH"], runtime.string() + ":" + std::getenv("PATH"));

  EXPECT_EQ(kill_launcher_and_collect(engine).text(), "exit status: 0");
}

}  // namespace
}  // namespace morvane::api_bridge
