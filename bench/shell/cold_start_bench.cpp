// Cold start of the shell's test application to its first painted page, beside the floor: a
// GTK program that only loads the same page in WebKitGTK. Both run on a private X server and are
// timed the same way, from spawn to the line they print after the first draw of the loaded
// page. Memory is read at that moment, for the application process and for the whole process
// tree (the web content and network helpers count too).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "private_display.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const shell::testing::PrivateDisplay& display() {
  static const shell::testing::PrivateDisplay instance;
  return instance;
}

// A kibibyte figure ("VmRSS:", "Pss:") from a /proc file of `pid`; 0 when it is gone.
double kib(pid_t pid, const char* file, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size()));
  }
  return 0;
}

std::vector<pid_t> tree(pid_t root) {
  std::vector<pid_t> pids{root};
  for (std::size_t i = 0; i < pids.size(); ++i) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string text;
      std::getline(stat, text);
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == pids[i]) pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

struct Run {
  pid_t pid = -1;
  int output = -1;
};

Run spawn(const std::string& program, const fs::path& home) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!text.starts_with("DISPLAY=") && !text.starts_with("HOME=") && !text.starts_with("XDG_")) {
      env_text.emplace_back(text);
    }
  }
  env_text.push_back("DISPLAY=" + display().name());
  env_text.push_back("HOME=" + home.string());
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  Run run;
  if (posix_spawn(&run.pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
    std::abort();
  }
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  run.output = out[0];
  return run;
}

bool wait_for_paint(int fd) {
  std::string seen;
  char buffer[256];
  pollfd ready{fd, POLLIN, 0};
  while (seen.find("painted\n") == std::string::npos) {
    if (poll(&ready, 1, 60000) != 1) return false;
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

void cold_start(benchmark::State& state, const std::string& program) {
  const fs::path home = fs::temp_directory_path() / ("shell-bench-" + std::to_string(getpid()));
  double app_rss = 0;
  double tree_rss = 0;
  double tree_pss = 0;
  for (auto _ : state) {
    fs::remove_all(home);  // cold: no webview storage or caches left by the last run
    fs::create_directories(home);
    const auto start = std::chrono::steady_clock::now();
    const Run run = spawn(program, home);
    const bool painted = wait_for_paint(run.output);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!painted) {
      state.SkipWithError("no first paint");
    } else {
      state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
      app_rss += kib(run.pid, "status", "VmRSS:");
      for (const pid_t pid : tree(run.pid)) {
        tree_rss += kib(pid, "status", "VmRSS:");
        tree_pss += kib(pid, "smaps_rollup", "Pss:");
      }
    }
    kill(run.pid, SIGTERM);
    waitpid(run.pid, nullptr, 0);
    close(run.output);
  }
  fs::remove_all(home);
  const auto runs = static_cast<double>(state.iterations());
  state.counters["app_rss_MiB"] = app_rss / runs / 1024;
  state.counters["tree_rss_MiB"] = tree_rss / runs / 1024;
  state.counters["tree_pss_MiB"] = tree_pss / runs / 1024;
}

}  // namespace

BENCHMARK_CAPTURE(cold_start, shell_test_app, std::string(SHELL_BENCH_APP))
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(cold_start, webkit_floor, std::string(WEBKIT_FLOOR_APP))
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
