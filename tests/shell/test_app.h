#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "private_display.h"
#include "shell/app_handle.h"

namespace shell::testing {

using namespace std::chrono_literals;

// Generous: a loaded two-core machine running sanitizer builds starts WebKit slowly.
inline constexpr auto kDeadline = 120s;

// The test application (shell_test_app) in a child process with its own temporary home. Lines
// it prints are collected as they come; operations are written to its standard input.
class TestApp {
 public:
  using Environment = std::vector<std::pair<std::string, std::string>>;
  // `environment` adds to or replaces variables of the test's own environment.
  explicit TestApp(const Json& config, const Environment& environment = {});
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;
  ~TestApp();

  // The first line not yet taken that `match` accepts; fails the test after the deadline.
  Json wait_for(const std::function<bool(const Json&)>& match);
  Json wait_for_report(const std::string& kind);
  Json wait_for_run_event(const std::string& name);
  // Sends one operation and waits for its reply.
  Json call(Json op);
  // Whether any line seen so far matches.
  bool seen(const std::function<bool(const Json&)>& match);

  void signal(int number) const;
  // The exit status once the process has ended; fails the test after the deadline.
  int wait_exit();
  pid_t pid() const { return pid_; }

 private:
  void read_lines(int fd);

  std::filesystem::path home_;
  pid_t pid_ = -1;
  int input_ = -1;
  int next_id_ = 1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> lines_;
  std::vector<bool> taken_;
  bool ended_ = false;
  std::optional<int> status_;
};

}  // namespace shell::testing
