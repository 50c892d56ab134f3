// The engine's whole life through start and stop, with the real test engines on the engine port.
#include "api_bridge/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "platform/http_client.h"
#include "platform/strict_json.h"
#include "supervision/engine_fixtures.h"

namespace morvane::api_bridge {
namespace {

namespace fs = std::filesystem;
using namespace supervision_testing;
using testing::read_file;

// Prefix that the log capture puts before each line from this module; the expected lines are built
// as this target, then the level in brackets, then the message.
constexpr std::string_view kTarget = "[morvane_desktop_lib::api_bridge]";

// Each test gets its own temporary home and log capture. TearDown calls stop, so an engine left
// running by a failed assertion does not carry over into the next test.
class ServerTest : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  // A bundle that points at a named engine fixture directory; the default version is the one the
  // first test expects in the start message.
  static bundle_manager::Bundle bundle(const char* fixture, const char* version = "2.0.0") {
    return {.version = version, .path = engine_fixture(fixture)};
  }
  fs::path server_log() const { return home_.data_dir() / "logs" / "server.log"; }
  // The exact suffix that start's error messages end with, naming the full server log; tests
  // append it to build the expected error text.
  std::string full_log_note() const { return "\n\n(full log: " + server_log().string() + ")"; }

  // Takes SERVER's mutex before looking at its child, and returns nullopt when no child is
  // recorded; tests use this to check that a failed start or a stop left nothing behind.
  static std::optional<pid_t> engine_pid() {
    std::lock_guard lock(SERVER.mutex);
    if (!SERVER.child) return std::nullopt;
    return SERVER.child->pid();
  }
  // Gone and reaped: not even a zombie is left under this id.
  static bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  // Points HOME at a throwaway tree for the test's lifetime, so data_dir() and server_log() never
  // touch the real home.
  const testing::TempHome home_;
  // Collects the launcher's own log lines in order, so tests can compare the offsets that find
  // returns.
  const LogCapture log_;
};

TEST_F(ServerTest, StartsAHealthyEngineAndStopsItThroughItsInput) {
  const auto started = start(bundle("healthy"));
  ASSERT_TRUE(started) << started.error();
  const auto pid = engine_pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(file_contains(server_log(), "listening after"));

  const std::string lines = log_.text();
  const auto starting = lines.find(
      fmt::format("{}[INFO] starting Morvane server v2.0.0: node {} (log {})\n", kTarget,
                  (engine_fixture("healthy") / "server.js").string(), server_log().string()));
  const auto listening = lines.find(
      fmt::format("{}[INFO] Morvane server listening on http://127.0.0.1:47147\n", kTarget));
  ASSERT_NE(starting, std::string::npos) << lines;
  ASSERT_NE(listening, std::string::npos) << lines;
  // find returns the first offset of each line, so a smaller offset for starting shows it was
  // logged before listening.
  EXPECT_LT(starting, listening);

  // After stop, the child record must be cleared and the process reaped, not just signalled.
  stop();
  EXPECT_FALSE(engine_pid());
  EXPECT_TRUE(process_gone(*pid));
  // The wrapper ended it in order, without a kill.
  EXPECT_TRUE(file_contains(server_log(), "exiting with code 0"));
  // The port must already be free when stop returns, not some time later.
  EXPECT_FALSE(accepts_connections(SERVER_PORT));
  stop();  // nothing left to end
}

// Both fixtures run one after the other in the same test, so stop must leave SERVER ready for
// another start.
TEST_F(ServerTest, WaitsThroughWarmUpAndSlowAnswers) {
  struct Case {
    const char* fixture;
    const char* accepted_request;  // the health request that made start succeed
  };
  for (const Case& c :
       {Case{"warm-up", "health request 4\n"}, Case{"slow-answer", "health request 2\n"}}) {
    const auto started = start(bundle(c.fixture));
    ASSERT_TRUE(started) << c.fixture << ": " << started.error();
    // The request number in the engine's log shows that start kept retrying health checks until
    // that one succeeded.
    EXPECT_TRUE(file_contains(server_log(), c.accepted_request)) << c.fixture;
    stop();
  }
}

TEST_F(ServerTest, ReportsAnEngineThatDiesDuringStartUpWithTheEndOfItsLog) {
  std::string exit_1_tail;
  for (int line = 3; line <= 14; ++line) {
    exit_1_tail +=
        fmt::format("{} line {}{}", line % 2 == 1 ? "out" : "err", line, line < 14 ? "\n" : "");
  }
  struct Case {
    const char* fixture;
    std::string status;
    std::string tail;
  };
  const auto cases = std::to_array<Case>({
      // Stdout and stderr share one file and one offset: the lines stay in the order written.
      {"exit-1", "exit status: 1", exit_1_tail},
      {"killed", "signal: 9 (SIGKILL)", "about to be killed"},
  });
  for (const auto& c : cases) {
    const auto started = start(bundle(c.fixture));
    ASSERT_FALSE(started) << c.fixture;
    // The message is the exit status in parentheses, a blank line, the tail and the full-log note,
    // with nothing between them.
    EXPECT_EQ(started.error(), fmt::format("Morvane server exited during startup ({}).\n\n{}{}",
                                           c.status, c.tail, full_log_note()));
    // A start that fails must not leave the dead child recorded.
    EXPECT_FALSE(engine_pid());
  }
}

TEST_F(ServerTest, GivesUpOnAnEngineOfAnotherVersionAfterThirtySeconds) {
  const auto started = start(bundle("wrong-version"));
  ASSERT_FALSE(started);
  // After the timeout line, the error quotes the engine's log from its beginning, which opens with
  // its listening line.
  const std::string prefix = "Morvane server did not respond within 30s.\n\nlistening after ";
  EXPECT_TRUE(started.error().starts_with(prefix)) << started.error();
  // The engine was stopped before its log was read, so its orderly end is the last line.
  EXPECT_TRUE(started.error().ends_with("\nanswering as version 0.0.0-other\nexiting with code 0" +
                                        full_log_note()))
      << started.error();
  // A version mismatch ends like no answer at all: the engine is stopped and the port is freed
  // before start returns.
  EXPECT_FALSE(engine_pid());
  EXPECT_FALSE(accepts_connections(SERVER_PORT));
}

TEST_F(ServerTest, KillsAnEngineThatOutlivesItsInput) {
  ASSERT_TRUE(start(bundle("ignores-eof")));
  const auto pid = engine_pid();
  ASSERT_TRUE(pid);

  // Times stop itself. An engine that stays up after its input closes is killed only once
  // kStopGrace has passed, so stop must take at least that long.
  const auto before = std::chrono::steady_clock::now();
  stop();
  const auto took = std::chrono::steady_clock::now() - before;

  EXPECT_GE(took, kStopGrace);
  EXPECT_TRUE(process_gone(*pid));
  EXPECT_TRUE(file_contains(server_log(), "input ended; staying up"));
  // No exit line means the process was killed rather than ending by itself.
  EXPECT_FALSE(file_contains(server_log(), "exiting with code"));
}

TEST_F(ServerTest, ASecondStartEndsTheFirstEngineAndEmptiesTheLog) {
  ASSERT_TRUE(start(bundle("healthy", "2.0.0")));
  const auto first = engine_pid();
  ASSERT_TRUE(first);

  // A second start while an engine runs must stop the first engine and empty server.log before the
  // new engine writes to it.
  ASSERT_TRUE(start(bundle("healthy", "2.1.0")));
  const auto second = engine_pid();
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(process_gone(*first));
  const std::string log = read_file(server_log());
  // No "exiting" line and a single "listening" line show that the log holds only the second
  // engine's output.
  EXPECT_EQ(log.find("exiting"), std::string::npos) << log;
  EXPECT_EQ(log.find("listening"), log.rfind("listening")) << log;
  // Ended by stop, not found on the port by the reclaim.
  EXPECT_EQ(log_.text().find("sending signal"), std::string::npos);
}

TEST_F(ServerTest, ReclaimsThePortFromALeftOverProcess) {
  testing::TempDir dir;
  // A separate node process binds SERVER_PORT first. eventually waits for its "listening" line, so
  // the port is surely taken before start runs.
  auto holder =
      run_node(engine_fixture("port-holder") / "holder.js", SERVER_PORT, dir.path() / "holder.log");
  ASSERT_TRUE(eventually([&] { return file_contains(dir.path() / "holder.log", "listening"); }));

  const auto started = start(bundle("healthy"));
  ASSERT_TRUE(started) << started.error();
  // wait returns the holder's end status, which must be SIGTERM from the reclaim rather than a
  // kill.
  const auto status = holder.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "signal: 15 (SIGTERM)");
  const std::string lines = log_.text();
  const auto warned = lines.find(fmt::format(
      "{}[WARN] port 47147 is held by pid [{}]; sending signal 15\n", kTarget, holder.pid()));
  ASSERT_NE(warned, std::string::npos) << lines;
  // The warning naming the holder's pid must come before the engine is started.
  EXPECT_LT(warned, lines.find("starting Morvane server"));
}

TEST_F(ServerTest, FailsBeforeTheSpawnWithTheStepThatFailed) {
  // Declared outside the cases so the listener opened by the first case stays open through start;
  // it is reset at the end of each pass.
  std::optional<LoopbackListener> own_listener;
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  };
  // Each case breaks one step before the spawn, and the expected error names that step. In the
  // first case, this test process holds the port and the message lists no pid.
  const auto cases = std::to_array<Case>({
      {"the launcher itself holds the port", [&] { own_listener.emplace(SERVER_PORT); },
       "Port 47147 is held by another process (pid []) that Morvane couldn't stop."},
      {"logs is a file", [&] { testing::write_file(home_.data_dir() / "logs", ""); },
       "create logs dir: Not a directory (os error 20)"},
      {"server.log is a folder", [&] { fs::create_directories(server_log()); },
       "create server log: Is a directory (os error 21)"},
  });
  for (const auto& c : cases) {
    // Wiping the data directory first gives every case the same starting point, since an earlier
    // case may have left a file or folder in the way.
    fs::remove_all(home_.data_dir());
    c.arrange();
    const auto started = start(bundle("healthy"));
    ASSERT_FALSE(started) << c.what;
    EXPECT_EQ(started.error(), c.error) << c.what;
    EXPECT_FALSE(engine_pid());
    // No regular server.log may exist afterwards: either the failing step comes before the log is
    // created, or the log path stays a folder.
    EXPECT_FALSE(fs::is_regular_file(server_log())) << c.what;
    own_listener.reset();
  }
}

TEST_F(ServerTest, ExplainsANodeThatCannotBeRun) {
  testing::TempDir empty;
  // With PATH set to an empty directory, the lookup for node fails with the error the message
  // quotes.
  const testing::ScopedEnv path("PATH", empty.path().string());
  const auto started = start(bundle("healthy"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            fmt::format("Couldn't run the bundled Node.js runtime (node): No such file or "
                        "directory (os error 2). Reinstall Morvane from {}.",
                        config::kDownloadSite));
  EXPECT_FALSE(engine_pid());
  // The log file exists but is empty, so it is created before the spawn is tried.
  EXPECT_EQ(read_file(server_log()), "");
}

TEST_F(ServerTest, NeverAsksAProxyAboutHealth) {
  ConnectionRecorder proxy;
  const auto proxy_url = fmt::format("http://127.0.0.1:{}", proxy.port());
  // ScopedEnv can be neither copied nor moved, so the vector holds pointers to it.
  std::vector<std::unique_ptr<testing::ScopedEnv>> env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.push_back(std::make_unique<testing::ScopedEnv>(name, proxy_url));
  }
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    env.push_back(std::make_unique<testing::ScopedEnv>(name, std::nullopt));
  }

  ASSERT_TRUE(start(bundle("healthy")));
  // Zero connections show that the health checks during start went straight to the engine.
  EXPECT_EQ(proxy.connections(), 0);

  // The same request from a client that honours the environment does reach the proxy.
  platform::HttpClient honouring(
      {.total_timeout = std::chrono::milliseconds(500), .protocols = "http"});
  (void)honouring.get(server_base_url() + "/api/health");
  // One connection confirms the proxy settings really take effect, so the zero above means
  // something.
  EXPECT_EQ(proxy.connections(), 1);
}

// What the engine saw of its start, as it reported it from the inside.
TEST_F(ServerTest, StartsTheEngineUnderItsContract) {
  // The three "removed" variables must be missing from the engine's environment, the "replaced"
  // ones must be overridden by the launcher's values, and the last must pass through unchanged;
  // all are checked at the end.
  const testing::ScopedEnv removed_1("__CFBundleIdentifier", "dev.morvane.desktop");
  const testing::ScopedEnv removed_2("XPC_SERVICE_NAME", "application.dev.morvane.desktop");
  const testing::ScopedEnv removed_3("__CF_USER_TEXT_ENCODING", "0x1F5:0x0:0x0");
  const testing::ScopedEnv replaced_1("PORT", "1");
  const testing::ScopedEnv replaced_2("NODE_ENV", "development");
  const testing::ScopedEnv replaced_3("MORVANE_BUNDLE_VERSION", "0.0.1");
  const testing::ScopedEnv inherited("MORVANE_TEST_INHERITED", "passed on");
  // Opened without close-on-exec, as a careless library might: it must not reach the engine.
  const fs::path marker = home_.home() / "launcher-only.txt";
  testing::write_file(marker, "");
  // A result of 3 or above is a real new descriptor; it stays open through start, so the engine
  // could inherit it.
  const int leaked = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 3);

  ASSERT_TRUE(start(bundle("contract", "3.1.4")));

  std::set<std::string> launcher_files;
  // Lists what this process has open, by target, to compare with the descriptors the engine
  // reports.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = fs::read_symlink(entry.path(), error).string();
    // Shared kernel objects and devices (Node.js opens /dev/null itself) tell nothing apart.
    if (!error && !target.starts_with("anon_inode:") && !target.starts_with("/dev/")) {
      launcher_files.insert(target);
    }
  }
  ::close(leaked);
  ASSERT_TRUE(launcher_files.contains(marker.string()));

  const auto parsed = platform::parse_json_strict(read_file(home_.data_dir() / "contract.json"));
  ASSERT_TRUE(parsed) << parsed.error();
  const auto& report = *parsed;

  const std::string script = (engine_fixture("contract") / "server.js").string();
  // node runs the stdin-watch wrapper through --eval, with the script path as its argument; the
  // size check pins the wrapper's exact length.
  EXPECT_EQ(report["cmdline"],
            platform::Json::array({"node", "--eval", std::string(kStdinWatchWrapper), script}));
  EXPECT_EQ(kStdinWatchWrapper.size(), 138U);
  // canonical resolves links, so this compares equal to the working directory the engine reports.
  EXPECT_EQ(report["cwd"], fs::canonical(engine_fixture("contract")).string());

  const auto& env = report["env"];
  EXPECT_EQ(env["PORT"], "47147");
  EXPECT_EQ(env["HOSTNAME"], "127.0.0.1");
  EXPECT_EQ(env["NODE_ENV"], "production");
  EXPECT_EQ(env["MORVANE_HOME"], home_.data_dir().string());
  EXPECT_EQ(env["MORVANE_BUNDLE_VERSION"], "3.1.4");
  EXPECT_EQ(env["PATH"], std::getenv("PATH"));  // node came from PATH: nothing to put first
  EXPECT_EQ(env["MORVANE_TEST_INHERITED"], "passed on");
  for (const char* name : {"__CFBundleIdentifier", "XPC_SERVICE_NAME", "__CF_USER_TEXT_ENCODING"}) {
    EXPECT_FALSE(env.contains(name)) << name;
  }

  struct stat log_stat {};
  // stdout and stderr must both be server.log itself, matched by device and inode rather than by
  // name, and stdin must be a pipe.
  ASSERT_EQ(::stat(server_log().c_str(), &log_stat), 0);
  EXPECT_EQ(report["stdin"]["fifo"], true);
  for (const char* stream : {"stdout", "stderr"}) {
    EXPECT_EQ(report[stream]["file"], true) << stream;
    EXPECT_EQ(report[stream]["dev"], log_stat.st_dev) << stream;
    EXPECT_EQ(report[stream]["ino"], log_stat.st_ino) << stream;
  }
  // Descriptors 0 to 2 are the standard streams checked above; any higher descriptor that points
  // at a file the launcher has open was leaked into the engine.
  for (const auto& descriptor : report["descriptors"]) {
    if (descriptor["fd"].get<int>() < 3) continue;
    const auto target = descriptor["target"].get<std::string>();
    EXPECT_FALSE(launcher_files.contains(target)) << "fd " << descriptor["fd"] << " -> " << target;
  }
}

}  // namespace
}  // namespace morvane::api_bridge
