// How long the launcher takes to get the healthy test engine answering, beside the engine's own
// time from process start to listening (the difference is the launcher's overhead: spawn,
// health polling), and how long stopping a well-behaved engine takes. Uses port 47147.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "api_bridge/server.h"
#include "bundle_manager/active_bundle.h"

namespace {

namespace fs = std::filesystem;
namespace api_bridge = morvane::api_bridge;
using Clock = std::chrono::steady_clock;

// Points the data directory at a fresh temporary home for the whole run.
class BenchHome {
 public:
  BenchHome() {
    std::string pattern = (fs::temp_directory_path() / "morvane-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    // Set once, before any engine or thread starts.
    setenv("HOME", path_.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    unsetenv("XDG_DATA_HOME");         // NOLINT(concurrency-mt-unsafe)
  }
  ~BenchHome() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;

 private:
  fs::path path_;
};

const morvane::bundle_manager::Bundle kHealthy{
    .version = "1.0.0", .path = fs::path(MORVANE_SOURCE_DIR) / "tests/fixtures/engines/healthy"};

void start_or_fail(benchmark::State& state) {
  if (auto started = api_bridge::start(kHealthy); !started)
    state.SkipWithError(started.error().c_str());
}

// "listening after 123.4 ms", which the engine writes to its log once it listens.
double engine_listen_ms() {
  const auto data_dir = morvane::bundle_manager::morvane_data_dir();
  std::ifstream in(*data_dir / "logs" / "server.log");
  std::stringstream text;
  text << in.rdbuf();
  std::smatch match;
  const std::string log = text.str();
  if (!std::regex_search(log, match, std::regex(R"(listening after ([0-9.]+) ms)"))) return 0;
  return std::stod(match[1]);
}

void BM_StartHealthyEngine(benchmark::State& state) {
  const BenchHome home;
  double listen_ms = 0;
  for (auto _ : state) {
    const auto before = Clock::now();
    start_or_fail(state);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - before).count());
    listen_ms += engine_listen_ms();
    api_bridge::stop();
  }
  state.counters["engine_listen_ms"] =
      benchmark::Counter(listen_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StartHealthyEngine)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StopHealthyEngine(benchmark::State& state) {
  const BenchHome home;
  for (auto _ : state) {
    start_or_fail(state);
    const auto before = Clock::now();
    api_bridge::stop();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - before).count());
  }
}
BENCHMARK(BM_StopHealthyEngine)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
