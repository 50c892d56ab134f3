// extract_zip_secure on a bundle shaped like a Node.js application (about 100 MB in several
// thousand files, most of them small scripts under node_modules, a few large binaries), beside
// `unzip -q` of the same archive from disk. Each run starts with the destination removed, outside
// the timing, so both write into an empty directory.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "bundle_manager/extract_zip.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace {

namespace fs = std::filesystem;
using morvane::testing::ZipBuilder;
using morvane::testing::ZipMethod;

// Every package gives 3 fixed files plus 8 to 24 pairs of .js and .d.ts modules, and each fourth
// package (p % 4 == 0) adds a 400000-byte bundle, so 100 of the 400 have one.
constexpr int kPackages = 400;

// Script-like text from a small vocabulary: compresses about as well as real JavaScript.
std::string script(std::mt19937& random, std::size_t size) {
  static constexpr std::string_view kWords[] = {
      "function ",
      "return ",
      "const ",
      "let ",
      "this.",
      "module.exports",
      " = ",
      "require(",
      "'use strict';\n",
      "if (",
      ") {\n",
      "}\n",
      "  ",
      "value",
      "options",
      "callback",
      "error",
      "undefined",
      "null",
      "Object.keys(",
      "Array.isArray(",
      ".length",
      ".push(",
      "async ",
      "await ",
      "new Promise(",
      "resolve",
      "reject",
      "=> ",
      "// ",
      "typeof ",
      " === ",
      "\n",
      "exports.",
      "prototype",
      "arguments",
      "JSON.stringify(",
      "throw new Error(",
      "0x",
  };
  // `pick` is used twice: for the next word, and through pick % 7 == 0 to decide whether a number
  // 0 to 9999 follows; of the 39 indices, 0, 7, 14, 21, 28 and 35 pass, so about 6 in 39 words
  // gain one.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::uniform_int_distribution<int> digit(0, 9999);
  std::string text;
  // The loop can run past `size` by at most one word and four digits before resize trims it, so 32
  // spare bytes avoid a reallocation.
  text.reserve(size + 32);
  while (text.size() < size) {
    text += kWords[pick(random)];
    if (pick(random) % 7 == 0) text += std::to_string(digit(random));
  }
  // Cutting the last word gives each file exactly `size` bytes, which keeps Fixture::bytes exact.
  text.resize(size);
  return text;
}

std::string binary(std::mt19937& random, std::size_t size) {
  std::string bytes(size, '\0');
  // Each byte takes the low 8 bits of one draw, giving data that deflate cannot shrink, like the
  // native addons it imitates.
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// The archive sits in memory for extract_zip_secure and on disk for unzip; `dir` owns the file and
// the staging directory and deletes both.
struct Fixture {
  morvane::testing::TempDir dir;
  std::string archive;
  fs::path archive_file;
  std::size_t files = 0;
  std::size_t bytes = 0;
};

void build(Fixture* f) {
  // A fixed seed makes every run build the same archive, so results compare across runs.
  std::mt19937 random(2024);
  std::uniform_int_distribution<std::size_t> small(200, 12000);
  std::uniform_int_distribution<int> count(8, 24);
  ZipBuilder builder;
  // Every entry goes through add, so files and bytes always match what the builder holds.
  const auto add = [&](std::string name, std::string content) {
    f->bytes += content.size();
    ++f->files;
    builder.file(std::move(name), std::move(content));
  };
  add("server.js", script(random, 6000));
  add("package.json", script(random, 1500));
  for (int p = 0; p < kPackages; ++p) {
    const std::string root = "node_modules/pkg-" + std::to_string(p) + "/";
    add(root + "package.json", script(random, 1200));
    add(root + "README.md", script(random, 4000));
    add(root + "LICENSE", script(random, 1100));
    for (int i = count(random); i > 0; --i) {
      add(root + "lib/module-" + std::to_string(i) + ".js", script(random, small(random)));
      add(root + "lib/module-" + std::to_string(i) + ".d.ts", script(random, small(random) / 4));
    }
    if (p % 4 == 0) add(root + "dist/bundle.min.js", script(random, 400000));
  }
  for (int i = 0; i < 3; ++i) {
    // 4 << 20 is 4 MiB per addon, 12 MiB over the three.
    add("node_modules/native-" + std::to_string(i) + "/build/Release/addon.node",
        binary(random, 4 << 20));
  }
  f->archive = builder.build();
  f->archive_file = f->dir.path() / "bundle.zip";
  std::ofstream(f->archive_file, std::ios::binary)
      .write(f->archive.data(), static_cast<std::streamsize>(f->archive.size()));
}

// Built on first use, removed with its directory when the run ends.
const Fixture& fixture() {
  static Fixture made;
  // The comma expression runs build and then yields true; as a function-local static it runs once,
  // on the first call, and later calls just return `made`.
  static const bool built = (build(&made), true);
  (void)built;
  return made;
}

template <typename Extract>
void run(benchmark::State& state, Extract extract) {
  const auto& f = fixture();
  const auto dest = f.dir.path() / "staging";
  for (auto _ : state) {
    // Removing the last destination is left out of the timing, so each measured extraction starts
    // from no directory.
    state.PauseTiming();
    fs::remove_all(dest);
    state.ResumeTiming();
    extract(f, dest);
  }
  // Throughput counts uncompressed bytes: iterations times f.bytes, not the archive size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
  state.counters["files"] = static_cast<double>(f.files);
  state.counters["archive_MB"] = static_cast<double>(f.archive.size()) / 1e6;
  // kIsIterationInvariantRate multiplies by the iterations and divides by the time, so this
  // reports files written per second.
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(f.files),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

void ExtractZipSecure(benchmark::State& state) {
  run(state, [&](const Fixture& f, const fs::path& dest) {
    const auto extracted = morvane::bundle_manager::extract_zip_secure(f.archive, dest);
    if (!extracted) state.SkipWithError(extracted.error().c_str());
  });
}

void UnzipQuiet(benchmark::State& state) {
  run(state, [&](const Fixture& f, const fs::path& dest) {
    // Quoting keeps paths with spaces whole; -o overwrites without asking, so unzip never waits on
    // input.
    const auto command = "unzip -q -o '" + f.archive_file.string() + "' -d '" + dest.string() + "'";
    if (std::system(command.c_str()) != 0) state.SkipWithError("unzip failed");
  });
}

// Real time is reported because unzip runs in a child process whose CPU time this process does not
// see; MinTime repeats each benchmark for at least 5 seconds.
BENCHMARK(ExtractZipSecure)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
BENCHMARK(UnzipQuiet)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

}  // namespace

BENCHMARK_MAIN();
