#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <random>

#include "bundle_manager/active_bundle.h"
#include "support/temp_dir.h"

namespace morvane::bundle_manager {
namespace {

// Rewrites the pointer, alternating between two bundles, until killed. Tells the parent through
// `ready` once the first rewrite is complete, so that every kill lands among rewrites.
[[noreturn]] void rewrite_forever(const Bundle& a, const Bundle& b, int ready) {
  for (unsigned round = 0;; ++round) {
    const Bundle& next = round % 2 == 0 ? b : a;
    if (!write_active(next.version, next.path)) _exit(1);
    if (round == 0) {
      const char signal = 'x';
      if (::write(ready, &signal, 1) != 1) _exit(2);
      ::close(ready);
    }
  }
}

// A launcher killed while it installs an update (or a reader racing with the install) must find
// one of the two pointers afterwards, never none: a lost pointer means downloading the engine
// again, or no engine at all when offline.
TEST(ActivePointerCrashTest, KilledWriterLeavesTheOldOrTheNewPointer) {
  morvane::testing::TempHome home;
  const Bundle a{"1.0.0", home.data_dir() / "bundles" / "v1.0.0"};
  const Bundle b{"2.0.0", home.data_dir() / "bundles" / "v2.0.0"};
  for (const auto& bundle : {a, b}) morvane::testing::write_file(bundle.path / "server.js", "");
  ASSERT_TRUE(write_active(a.version, a.path).has_value());

  const auto start = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "random start " << start);
  std::mt19937 random(start);
  std::uniform_int_distribution<int> reads_before_kill(0, 60);

  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    std::array<int, 2> ready{};
    ASSERT_EQ(::pipe2(ready.data(), O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      rewrite_forever(a, b, ready[1]);
    }
    ::close(ready[1]);
    char signal = 0;
    ASSERT_EQ(::read(ready[0], &signal, 1), 1) << "the writer failed before its first rewrite";
    ::close(ready[0]);

    // Reading while the child writes both checks concurrent readers and spreads the moment of
    // the kill over the whole rewrite.
    for (int read = reads_before_kill(random); read > 0; --read) {
      const auto seen = active_bundle();
      ASSERT_TRUE(seen == a || seen == b) << "a reader saw no pointer";
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;

    const auto after = active_bundle();
    ASSERT_TRUE(after == a || after == b) << "the kill left no usable pointer";
  }
}

}  // namespace
}  // namespace morvane::bundle_manager
