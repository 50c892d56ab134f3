/*
 * Exercises the file log: install_file creates the log folder and file, keeping an existing file
 * below kFileLimit and emptying one already at the limit, and write appends one formatted line per
 * record. The tests pin down the size rule on write, where a line that would push the file past
 * kFileLimit empties the file first. They also cover the report on standard error when a write
 * fails, whole lines under concurrent writers, and UTC timestamps in format_line. Each LogFileTest
 * gets its own TempDir, and every test calls install before it writes.
 */
#include "platform/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace morvane::log {
namespace {

namespace fs = std::filesystem;
using morvane::testing::read_file;
using morvane::testing::ScopedEnv;
using morvane::testing::TempDir;
using morvane::testing::write_file;

constexpr std::string_view kTarget = "morvane_desktop_lib::test";

// A message whose line through log::write is exactly `length` bytes long.
std::string message_for_line_of(std::size_t length) {
  // frame is the length of a line with an empty message, so timestamp, target, level and newline
  // together. The timestamp fields are fixed-width, so a frame measured at now() fits any later
  // write. length must be at least frame; for example, an 80-byte line with a frame of F bytes
  // needs 80 - F x's.
  const auto frame = format_line(std::chrono::system_clock::now(), kTarget, Level::Info, "").size();
  return std::string(length - frame, 'x');
}

class LogFileTest : public ::testing::Test {
 protected:
  // Two missing levels below the temp folder, so install_file must create parent folders too.
  fs::path dir() const { return temp_.path() / "logs" / "dev.morvane.desktop"; }
  fs::path file() const { return dir() / "Morvane.log"; }
  // ASSERT here ends only this helper, not the calling test.
  void install() { ASSERT_TRUE(install_file(dir(), "Morvane.log").has_value()); }

  TempDir temp_;
};

TEST_F(LogFileTest, FirstStartCreatesFolderAndEmptyFile) {
  install();
  EXPECT_TRUE(fs::is_directory(dir()));
  EXPECT_EQ(fs::file_size(file()), 0u);
}

TEST_F(LogFileTest, KeepsAnExistingSmallFileAndAppends) {
  write_file(file(), "earlier\n");
  install();
  write(kTarget, Level::Info, "later");
  const auto content = read_file(file());
  EXPECT_TRUE(content.starts_with("earlier\n["));
  EXPECT_TRUE(content.ends_with("[INFO] later\n"));
}

TEST_F(LogFileTest, StartsAnewWhenTheFileIsFullAtStart) {
  write_file(file(), std::string(kFileLimit, 'o'));
  install();
  EXPECT_EQ(fs::file_size(file()), 0u);
}

TEST_F(LogFileTest, KeepOneRuleOnWrite) {
  constexpr std::size_t kLine = 80;
  struct Case {
    std::string name;
    std::size_t existing;
    std::size_t expected_size;
  };
  // Worked for an 80-byte line: kFileLimit - 79 existing bytes would make kFileLimit + 1, so the
  // file is emptied and ends up 80 bytes. kFileLimit - 80 makes exactly kFileLimit and is
  // appended. An empty file just receives the line.
  const std::vector<Case> cases = {
      {"one byte over the limit starts anew", kFileLimit - kLine + 1, kLine},
      {"exactly at the limit still appends", kFileLimit - kLine, kFileLimit},
      {"empty file takes the line", 0, kLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rewrites the file and installs again; all three sizes are below kFileLimit, so
    // install keeps them and only write applies the rule.
    write_file(file(), std::string(c.existing, 'o'));
    install();
    write(kTarget, Level::Info, message_for_line_of(kLine));
    EXPECT_EQ(fs::file_size(file()), c.expected_size);
    EXPECT_TRUE(read_file(file()).ends_with("x\n"));
  }
}

TEST_F(LogFileTest, LineLongerThanTheLimitIsWrittenWholeIntoAFreshFile) {
  install();
  write(kTarget, Level::Info, "first");
  // A line that alone exceeds kFileLimit is neither split nor dropped: the file is emptied and
  // then holds exactly that line.
  const auto message = message_for_line_of(kFileLimit + 5000);
  write(kTarget, Level::Warn, message);
  const auto content = read_file(file());
  EXPECT_EQ(content.size(), kFileLimit + 5000);
  EXPECT_EQ(content.find("first"), std::string::npos);
}

TEST_F(LogFileTest, FolderThatIsAPlainFileIsAnError) {
  write_file(dir(), "not a folder");
  const auto installed = install_file(dir(), "Morvane.log");
  ASSERT_FALSE(installed.has_value());
  EXPECT_NE(installed.error().find("Not a directory (os error 20)"), std::string::npos) << installed.error();
}

TEST_F(LogFileTest, FailedWriteIsReportedOnStandardError) {
  // One byte under the limit, so the next line needs a fresh file; deleting the folder makes
  // reopening it fail.
  write_file(file(), std::string(kFileLimit - 1, 'o'));
  install();
  fs::remove_all(dir());  // the fresh file can no longer be created

  ::testing::internal::CaptureStderr();
  write(kTarget, Level::Error, "lost record");
  const auto report = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(report,
            "Error performing logging.\n\tattempted to log: lost record\n\trecord: "
            "[morvane_desktop_lib::test][ERROR]\n\tlogging error: No such file or directory "
            "(os error 2)\n");
}

TEST_F(LogFileTest, LinesFromManyThreadsNeverInterleave) {
  install();
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLinesEach; ++i) write(kTarget, Level::Info, fmt::format("t{} n{}", t, i));
    });
  }
  for (auto& thread : threads) thread.join();

  const std::regex line_format(
      R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[morvane_desktop_lib::test\]\[INFO\] t\d n\d+)");
  std::istringstream lines(read_file(file()));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_TRUE(std::regex_match(line, line_format)) << line;
  }
  // 400 matching lines show that no line was lost or merged with another.
  EXPECT_EQ(count, kThreads * kLinesEach);
}

TEST(LogLineTest, FormatUsesUtcAndUpperCaseLevels) {
  // A non-UTC zone, applied with tzset, would shift the hour if format_line used local time; the
  // expected 09:26:53 equals the input.
  ScopedEnv zone("TZ", "America/New_York");
  tzset();
  const auto when = std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} +
                    std::chrono::hours{9} + std::chrono::minutes{26} + std::chrono::seconds{53};
  EXPECT_EQ(format_line(when, "morvane_desktop_lib", Level::Info,
                        "second Morvane instance requested; focusing existing window"),
            "[2025-03-14][09:26:53][morvane_desktop_lib][INFO] second Morvane instance "
            "requested; focusing existing window\n");
  const std::vector<std::pair<Level, std::string_view>> names = {
      {Level::Error, "ERROR"}, {Level::Warn, "WARN"},   {Level::Info, "INFO"},
      {Level::Debug, "DEBUG"}, {Level::Trace, "TRACE"},
  };
  for (const auto& [level, name] : names) EXPECT_EQ(level_name(level), name);
}

}  // namespace
}  // namespace morvane::log
