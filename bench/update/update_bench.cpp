// A 256 MiB engine bundle updated end to end from a loopback HTTPS server, beside the floor set
// by the same bytes through curl and the same archive through unzip, and the peak memory of an
// update beside the archive size.
//
// Targets: update wall time within 1.3x of (download + unzip); peak RSS within the archive size
// plus 64 MiB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include "bundle_manager/ota_update.h"
#include "crypto/ed25519.h"
#include "crypto/hex.h"
#include "key_file.h"
#include "pack.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace bundle_manager = morvane::bundle_manager;
using morvane::testing::HttpsServer;
using morvane::testing::Route;
using morvane::testing::TempDir;
using morvane::testing::TempHome;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFiles = 64;
constexpr std::size_t kFileBytes = std::size_t{4} << 20;  // 64 x 4 MiB = 256 MiB
constexpr double kMiB = 1024.0 * 1024.0;
// main runs update_child instead of the benchmarks only when this is argv[1] and there are exactly
// five arguments.
constexpr std::string_view kChildFlag = "--update-child";

// Engine files that do not compress, so the archive is as large as the bundle.
void write_engine(const fs::path& dir) {
  // A fixed seed makes every run write the same bundle; the buffer is refilled for each file, so
  // no two files repeat, and 4 MiB is a whole number of 8-byte words.
  std::mt19937_64 random(47147);
  std::string bytes(kFileBytes, '\0');
  fs::create_directories(dir / "assets");
  for (std::size_t i = 0; i < kFiles; ++i) {
    for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
      const std::uint64_t word = random();
      std::memcpy(bytes.data() + at, &word, 8);
    }
    morvane::testing::write_file(dir / "assets" / (std::to_string(i) + ".bin"), bytes);
  }
  morvane::testing::write_file(dir / "server.js", "// engine\n");
}

// The published bundle and the server that offers it, made once for all benchmarks.
struct Publication {
  // `dir` and `server` are built before the constructor body runs, so pack can already ask the
  // server for the archive URL.
  TempDir dir;
  HttpsServer server;
  std::string public_key_hex;
  fs::path archive;

  Publication() {
    const auto pair = morvane::crypto::generate_key();
    if (!pair) throw std::runtime_error(pair.error());
    public_key_hex = morvane::crypto::hex_encode(pair->public_key);
    const fs::path key = dir.path() / "key.pem";
    if (!morvane::bundle_tool::write_private_key(key, pair->private_key)) {
      throw std::runtime_error("cannot write the key");
    }
    // The engine is packed with the URL this server will answer, then its source tree is removed,
    // so only the signed archive and manifest under site/ stay on disk.
    write_engine(dir.path() / "engine");
    const auto packed = morvane::bundle_tool::pack({.dir = dir.path() / "engine",
                                                    .version = "2.0.0",
                                                    .url = server.url("/engine.zip"),
                                                    .key_file = key,
                                                    .out_dir = dir.path() / "site"});
    if (!packed) throw std::runtime_error(packed.error());
    fs::remove_all(dir.path() / "engine");
    archive = packed->archive;
    // The routes are set after packing because they name files that pack has just written.
    server.set_route("/engine.zip", Route{.body_file = archive});
    server.set_route("/manifest.json", Route{.body_file = packed->manifest_file});
  }

  // The update fetches the loopback manifest, trusts the test server's CA as well, and checks
  // signatures with the matching public key.
  bundle_manager::UpdateSettings settings() const {
    return {.manifest_url = server.url("/manifest.json"),
            .extra_ca_pem = server.ca_pem(),
            .public_key_hex = public_key_hex};
  }
};

Publication& publication() {
  // Both benchmarks share this one publication, built on the first call, and its server stays up
  // for the whole run.
  static Publication published;
  return published;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void run_or_throw(const std::string& command) {
  // Single-threaded here: nothing else touches the environment meanwhile.
  const int status = std::system(command.c_str());  // NOLINT(concurrency-mt-unsafe)
  // Any nonzero status throws, with the command in the message.
  if (status != 0) throw std::runtime_error("failed: " + command);
}

// Each iteration: one update into a fresh home, then the same archive through curl and unzip.
void BM_UpdateBesideDownloadAndUnzip(benchmark::State& state) {
  Publication& published = publication();
  double download_s = 0;
  double unzip_s = 0;
  double update_s = 0;
  for (auto _ : state) {
    {
      // Each update starts in a fresh TempHome that ends with this block, before curl and unzip
      // run.
      const TempHome home;
      const auto start = Clock::now();
      const auto bundle = bundle_manager::ensure_bundle("1.0.0", {}, published.settings());
      const double took = seconds_since(start);
      // Success is judged by the returned version: any bundle other than 2.0.0 means the update
      // did not take.
      if (!bundle || bundle->version != "2.0.0") {
        state.SkipWithError(bundle ? "the old bundle was kept" : bundle.error().c_str());
        return;
      }
      // Only the update sets the iteration time; curl and unzip are timed apart and feed only the
      // counters.
      state.SetIterationTime(took);
      update_s += took;
    }
    auto start = Clock::now();
    // The body goes to /dev/null, so the download floor leaves out disk writes; --cacert trusts
    // the test server's certificate.
    run_or_throw("curl -s -o /dev/null --cacert " + published.server.ca_file().string() + " " +
                 published.server.url("/engine.zip"));
    download_s += seconds_since(start);
    const TempDir unpacked;
    start = Clock::now();
    // Each unzip writes into its own fresh TempDir.
    run_or_throw("unzip -q " + published.archive.string() + " -d " + unpacked.path().string());
    unzip_s += seconds_since(start);
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["archive_MiB"] = static_cast<double>(fs::file_size(published.archive)) / kMiB;
  state.counters["curl_s"] = download_s / runs;
  state.counters["unzip_s"] = unzip_s / runs;
  state.counters["update_s"] = update_s / runs;
  // Totals are divided, not averages: three updates of 2.6 s beside 1.0 s of curl and 1.0 s of
  // unzip give 7.8 / 6.0 = 1.3, the target's limit.
  state.counters["update_over_floor"] = update_s / (download_s + unzip_s);
}
BENCHMARK(BM_UpdateBesideDownloadAndUnzip)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Peak memory belongs to a whole process: each iteration updates in a child and reads its
// maximum resident set size.
void BM_UpdatePeakMemory(benchmark::State& state) {
  Publication& published = publication();
  const fs::path ca_file = published.server.ca_file();
  double peak_mib = 0;
  for (auto _ : state) {
    const TempHome home;
    // The child is this same program, found through /proc/self/exe, with the arguments
    // update_child reads at positions 2 to 4.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::vector<std::string> arguments = {self, std::string(kChildFlag),
                                                published.server.url("/manifest.json"),
                                                ca_file.string(), published.public_key_hex};
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    // The child's standard output goes to /dev/null, so nothing it prints mixes into the benchmark
    // report.
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // The child runs with the parent's environment as it stands while `home` is alive.
    const int spawned = posix_spawn(&pid, self.c_str(), &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) {
      state.SkipWithError("cannot start the child");
      return;
    }
    int status = 0;
    rusage usage{};
    // wait4 is retried on EINTR and also fills `usage` with the child's resource use.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the child's update failed");
      return;
    }
    // ru_maxrss is in kibibytes on Linux, so dividing by 1024 gives MiB; the counter keeps the
    // largest peak over the iterations.
    peak_mib = std::max(peak_mib, static_cast<double>(usage.ru_maxrss) / 1024.0);
  }
  const double archive_mib = static_cast<double>(fs::file_size(published.archive)) / kMiB;
  state.counters["archive_MiB"] = archive_mib;
  state.counters["peak_rss_MiB"] = peak_mib;
  // For example, a 300 MiB peak beside a 256 MiB archive gives 44, inside the 64 MiB target.
  state.counters["peak_over_archive_MiB"] = peak_mib - archive_mib;
}
BENCHMARK(BM_UpdatePeakMemory)->Iterations(2)->Unit(benchmark::kMillisecond);

int update_child(char** argv) {
  // argv[3] is the CA file's path; its whole text is read as the PEM.
  std::ifstream ca(argv[3], std::ios::binary);
  const bundle_manager::UpdateSettings settings{
      .manifest_url = argv[2],
      .extra_ca_pem = {std::istreambuf_iterator<char>(ca), std::istreambuf_iterator<char>()},
      .public_key_hex = argv[4]};
  const auto bundle = bundle_manager::ensure_bundle("1.0.0", {}, settings);
  // Exit status 0 only when the update ends on version 2.0.0.
  return bundle && bundle->version == "2.0.0" ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The check comes before benchmark::Initialize, so the child's arguments are never parsed as
  // benchmark flags.
  if (argc == 5 && argv[1] == kChildFlag) return update_child(argv);
  benchmark::Initialize(&argc, argv);
  // Any argument the library does not recognise ends the program with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
