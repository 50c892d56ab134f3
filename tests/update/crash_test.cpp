// An update killed at any moment never leaves the launcher without a runnable bundle: after
// each kill, an offline start finds the old bundle or the new one, complete.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <random>
#include <thread>

#include "bundle_manager/ota_update.h"
#include "publisher.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace morvane::bundle_manager {
namespace {

using morvane::testing::engine_files;
using morvane::testing::files_below;
using morvane::testing::HttpsServer;
using morvane::testing::install_by_hand;
using morvane::testing::NoProxies;
using morvane::testing::pattern_bytes;
using morvane::testing::Route;
using morvane::testing::signed_manifest;
using morvane::testing::SigningKey;
using morvane::testing::TempHome;
using Clock = std::chrono::steady_clock;

// Enough files that extraction takes a while, so kills land in every step.
constexpr int kFillerFiles = 300;
// 300 filler files of 16 KiB each add 4800 KiB to every bundle.
constexpr std::size_t kFillerBytes = std::size_t{16} * 1024;
// The loop stops at whichever comes first, the time budget or the round cap.
constexpr auto kTimeBudget = std::chrono::seconds(60);
constexpr int kMaxRounds = 40;

// engine_files plus numbered filler whose patterns start at i*7, so the contents differ; this map
// is also exactly what an installed bundle of that version must hold.
std::map<std::string, std::string> bundle_files(const std::string& version) {
  auto files = engine_files(version);
  for (int i = 0; i < kFillerFiles; ++i) {
    files["assets/" + std::to_string(i) + ".bin"] =
        pattern_bytes(static_cast<std::uint64_t>(i) * 7, kFillerBytes);
  }
  return files;
}

std::string bundle_archive(const std::string& version) {
  morvane::testing::ZipBuilder zip;
  for (const auto& [name, content] : bundle_files(version)) zip.file(name, content);
  return zip.build();
}

// Owns one spawned update_child process; copying is deleted so only one owner kills and reaps it.
class Child {
 public:
  // argv[0] is used as the executable path with no PATH search; the child's stdout goes to
  // /dev/null and stderr stays shared with the test.
  explicit Child(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + arguments[0]);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child still running when an assertion leaves the round is killed and reaped, so no process
  // outlives its round.
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait();
    }
  }

  // The exit status, or -signal.
  int wait() {
    int status = 0;
    // Retries when a signal interrupts waitpid; resetting pid_ keeps the destructor from killing
    // or waiting again.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // A child killed by SIGKILL yields -9; a clean exit yields 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  void kill_now() const { kill(pid_, SIGKILL); }

 private:
  pid_t pid_ = -1;
};

TEST(CrashTest, AKilledUpdateLeavesTheOldBundleOrTheNewOne) {
  const NoProxies no_proxies;
  const TempHome home;
  const SigningKey key;
  HttpsServer server;
  const auto publish = [&](const std::string& version) {
    const std::string archive = bundle_archive(version);
    server.set_route("/engine.zip", Route{.body = archive});
    server.set_route(
        "/manifest.json",
        Route{.body =
                  *signed_manifest(version, server.url("/engine.zip"), archive, key).to_text()});
  };
  const std::vector<std::string> child_arguments = {
      MORVANE_UPDATE_CHILD, server.url("/manifest.json"), server.ca_file().string(),
      key.public_key_hex()};
  // The manifest URL points at port 1 on loopback, so the fetch fails and ensure_bundle falls back
  // to whatever bundle is active.
  const UpdateSettings offline{.manifest_url = "https://127.0.0.1:1/manifest.json",
                               .extra_ca_pem = server.ca_pem(),
                               .public_key_hex = key.public_key_hex()};

  // Gives the first update an active bundle to replace.
  install_by_hand("1.0.0");
  // One whole run shows how long an update takes here; kills are spread over that time.
  publish("1.0.1");
  const auto started = Clock::now();
  // This run must succeed; it installs 1.0.1, the known active bundle when round one starts.
  ASSERT_EQ(Child(child_arguments).wait(), 0);
  const auto whole_run =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);

  std::mt19937 random(std::random_device{}());
  // Kill times range up to 125% of a full run, e.g. 0 to 1,000,000 µs for an 800 ms run, so some
  // children finish before the kill.
  std::uniform_int_distribution<std::int64_t> moment(0, whole_run.count() * 5 / 4);
  std::string active = "1.0.1";
  int rounds = 0;
  int kept_old = 0;
  const auto deadline = Clock::now() + kTimeBudget;
  while (rounds < kMaxRounds && Clock::now() < deadline) {
    // Each round publishes a new version, so the surviving bundle shows whether that round's
    // update completed.
    const std::string published = "2.0." + std::to_string(rounds++);
    SCOPED_TRACE("round for " + published);
    publish(published);
    {
      Child child(child_arguments);
      std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
      child.kill_now();
      child.wait();
    }
    ::testing::internal::CaptureStdout();
    // Captures what the offline start prints to stdout; the output is discarded unchecked.
    const auto bundle = ensure_bundle("1.0.0", {}, offline);
    ::testing::internal::GetCapturedStdout();

    ASSERT_TRUE(bundle) << bundle.error();
    ASSERT_THAT(bundle->version, ::testing::AnyOf(active, published));
    // The files must equal the version's full set exactly, so a half-extracted or mixed bundle
    // fails here.
    EXPECT_EQ(files_below(bundle->path), bundle_files(bundle->version));
    if (bundle->version == active) ++kept_old;
    // The survivor is the bundle the next round must fall back to.
    active = bundle->version;
  }
  // Stores the counts in the test report.
  RecordProperty("rounds", rounds);
  RecordProperty("rounds_that_kept_the_old_bundle", kept_old);
}

}  // namespace
}  // namespace morvane::bundle_manager
