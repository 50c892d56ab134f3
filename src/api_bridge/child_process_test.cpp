/*
 * Checks ExitStatus::text and success against hand-built wait statuses, then checks ChildProcess
 * against real /bin/sh children. The fixture gives each test a temporary directory and runs
 * scripts with both output streams going to its out.txt. After wait, it reads that file back, so
 * each expectation covers the child's whole output. The cases cover arguments, environment and
 * directory, closing standard input, kill and the remembered status, PATH lookup, start-up errors,
 * descriptor inheritance, signal dispositions and streams handed over on descriptors 0 to 2.
 */
#include "api_bridge/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <string>

#include "support/temp_dir.h"

namespace morvane::api_bridge {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(ExitStatusTest, RendersHowTheChildEnded) {
  struct Case {
    int wait_status;
    const char* text;
  };
  // W_EXITCODE(code, signal) builds the status waitpid would report. For 77 the expected text has
  // no abbreviation, only the number, and WCOREFLAG adds the core suffix.
  const auto cases = std::to_array<Case>({
      {W_EXITCODE(0, 0), "exit status: 0"},
      {W_EXITCODE(1, 0), "exit status: 1"},
      {W_EXITCODE(255, 0), "exit status: 255"},
      {W_EXITCODE(0, SIGKILL), "signal: 9 (SIGKILL)"},
      {W_EXITCODE(0, SIGTERM), "signal: 15 (SIGTERM)"},
      {W_EXITCODE(0, 77), "signal: 77"},
      {W_EXITCODE(0, SIGABRT) | WCOREFLAG, "signal: 6 (SIGABRT) (core dumped)"},
      {W_EXITCODE(0, 77) | WCOREFLAG, "signal: 77 (core dumped)"},
  });
  for (const auto& c : cases) {
    EXPECT_EQ(ExitStatus{c.wait_status}.text(), c.text) << c.wait_status;
  }
  EXPECT_TRUE(ExitStatus{W_EXITCODE(0, 0)}.success());
  EXPECT_FALSE(ExitStatus{W_EXITCODE(1, 0)}.success());
  EXPECT_FALSE(ExitStatus{W_EXITCODE(0, SIGKILL)}.success());
}

class ChildProcessTest : public ::testing::Test {
 protected:
  // Runs `script` under /bin/sh with its output (both streams) in out.txt.
  std::expected<ChildProcess, std::string> shell(const std::string& script,
                                                 std::vector<std::string> environment = {}) {
    const int out = open_output();
    // After -c, the argument "sh" becomes the script's $0 and "first arg" becomes its $1.
    auto child = ChildProcess::spawn({.program = "/bin/sh",
                                      .arguments = {"-c", script, "sh", "first arg"},
                                      .working_directory = dir_.path(),
                                      .environment = std::move(environment),
                                      .stdout_fd = out,
                                      .stderr_fd = out});
    ::close(out);
    // out was closed right after spawn; the child holds its own copies on 1 and 2.
    return child;
  }

  int open_output() {
    // O_TRUNC empties out.txt for each new child. O_CLOEXEC keeps this descriptor itself from
    // being inherited, so the child sees only what spawn hands over.
    const int fd = ::open(output_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    return fd;
  }

  std::filesystem::path output_path() const { return dir_.path() / "out.txt"; }
  std::string output() const { return read_file(output_path()); }

  TempDir dir_;
};

TEST_F(ChildProcessTest, RunsWithTheGivenArgumentsEnvironmentAndDirectory) {
  // The expected first line is sh|first arg|hello there||<temp dir>, followed by to-stderr in the
  // same file, with exit code 3.
  auto child = shell(R"sh(echo "$0|$1|$GREETING|$HOME|$(pwd)"; echo to-stderr >&2; exit 3)sh",
                     {"GREETING=hello there"});
  ASSERT_TRUE(child) << child.error();
  const auto status = child->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->text(), "exit status: 3");
  // HOME is empty: the child sees the given environment and nothing of the launcher's.
  EXPECT_EQ(output(), "sh|first arg|hello there||" + dir_.path().string() + "\nto-stderr\n");
}

TEST_F(ChildProcessTest, EndsWhenItsInputIsClosed) {
  auto child = shell("cat; echo input ended");
  ASSERT_TRUE(child) << child.error();
  ASSERT_GE(child->stdin_fd(), 0);
  ASSERT_EQ(::write(child->stdin_fd(), "typed\n", 6), 6);

  // cat is still blocked reading the open pipe, so the child cannot have ended yet and try_wait
  // reports nothing.
  const auto running = child->try_wait();
  ASSERT_TRUE(running) << running.error();
  EXPECT_FALSE(running->has_value());

  // Dropping the write end gives cat end of file, after which the script echoes its line and exits
  // 0.
  child->close_stdin();
  EXPECT_EQ(child->stdin_fd(), -1);
  const auto status = child->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->success());
  EXPECT_EQ(output(), "typed\ninput ended\n");
}

TEST_F(ChildProcessTest, KillEndsItAndTheStatusIsRemembered) {
  // exec makes cat the process behind the pid, so SIGKILL reaches it directly.
  auto child = shell("exec cat");
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->kill());
  const auto status = child->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->text(), "signal: 9 (SIGKILL)");

  // Reaped: the id may be reused by now, so nothing is sent to it any more.
  EXPECT_TRUE(child->kill());
  // try_wait returns the remembered status rather than calling waitpid again.
  const auto again = child->try_wait();
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->text(), "signal: 9 (SIGKILL)");
}

TEST_F(ChildProcessTest, FindsABareNameThroughTheChildsPath) {
  // The script lives outside any standard directory, so only the child's PATH can find it. The
  // first PATH entry does not exist, and the search moves on to the second.
  const auto bin = dir_.path() / "own-bin";
  write_file(bin / "greet", "#!/bin/sh\necho greeted from own PATH\n");
  std::filesystem::permissions(bin / "greet", std::filesystem::perms::owner_all);

  const int out = open_output();
  auto child = ChildProcess::spawn({.program = "greet",
                                    .working_directory = "/",
                                    .environment = {"PATH=/nonexistent:" + bin.string()},
                                    .stdout_fd = out,
                                    .stderr_fd = out});
  ::close(out);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(output(), "greeted from own PATH\n");
}

TEST_F(ChildProcessTest, ReportsWhatKeepsItFromStarting) {
  struct Case {
    const char* what;
    std::filesystem::path program;
    std::filesystem::path working_directory;
    std::vector<std::string> environment;
    const char* error;
  };
  // Every case fails before the program runs. The missing working directory only shows up inside
  // posix_spawn, where the chdir fails with the same ENOENT as a missing program.
  const auto cases = std::to_array<Case>({
      {"bare name not on the child's PATH",
       "sh",
       "/",
       {"PATH=/nonexistent"},
       "No such file or directory (os error 2)"},
      {"bare name without any PATH", "sh", "/", {}, "No such file or directory (os error 2)"},
      {"missing program",
       dir_.path() / "no-such-node",
       "/",
       {},
       "No such file or directory (os error 2)"},
      {"missing working directory",
       "/bin/sh",
       dir_.path() / "gone",
       {},
       "No such file or directory (os error 2)"},
      {"not executable", output_path(), "/", {}, "Permission denied (os error 13)"},
  });
  // out.txt gets plain data here, after the table was built from its path, so the last case finds
  // a file that exists but is refused with EACCES.
  write_file(output_path(), "plain data");
  for (const auto& c : cases) {
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const auto child = ChildProcess::spawn({.program = c.program,
                                            .working_directory = c.working_directory,
                                            .environment = c.environment,
                                            .stdout_fd = out,
                                            .stderr_fd = out});
    ::close(out);
    ASSERT_FALSE(child) << c.what;
    EXPECT_EQ(child.error(), c.error) << c.what;
  }
}

TEST_F(ChildProcessTest, PassesOnNoDescriptorButItsThreeStreams) {
  // A descriptor some library opened without close-on-exec must still stay in the launcher.
  const int leaked = ::open(output_path().c_str(), O_RDONLY | O_CREAT, 0644);
  // This descriptor is opened without O_CLOEXEC, so only the closefrom step in spawn keeps it out
  // of the child.
  ASSERT_GE(leaked, 3);
  // $$ is the shell's own pid, so /proc/$$/fd lists the child's descriptors; only 0, 1 and 2
  // should be open.
  auto child = shell(R"(for fd in 0 1 2 )" + std::to_string(leaked) +
                     R"(; do [ -e /proc/$$/fd/$fd ] && echo "open $fd"; done; exit 0)");
  ::close(leaked);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(output(), "open 0\nopen 1\nopen 2\n");
}

TEST_F(ChildProcessTest, StartsWithDefaultSignalHandlingWhateverTheLauncherDoes) {
  // Each test runs in its own process, so the launcher's dispositions can be changed freely.
  ASSERT_NE(std::signal(SIGTERM, SIG_IGN), SIG_ERR);  // NOLINT(concurrency-mt-unsafe): one thread
  // The launcher ignores SIGTERM and blocks SIGINT. A child that inherited either setting would
  // survive the signal sent below, and wait would not return while cat waits on its open input.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);

  for (const int signal : {SIGTERM, SIGINT}) {
    auto child = shell("exec cat");
    ASSERT_TRUE(child) << child.error();
    ASSERT_EQ(::kill(child->pid(), signal), 0);
    const auto status = child->wait();
    ASSERT_TRUE(status) << status.error();
    // The expected text is built from the same signal number; SIGTERM, for example, gives "signal:
    // 15 (SIGTERM)".
    EXPECT_EQ(status->text(), ExitStatus{W_EXITCODE(0, signal)}.text());
  }
}

TEST_F(ChildProcessTest, StreamsMayComeFromTheLowestDescriptors) {
  // With the launcher's own stdin closed, the output file becomes descriptor 0; the child must
  // still get its pipe on 0 and the file on 1 and 2.
  const int saved_stdin = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  // The real stdin is parked at 3 or above first, so it can be restored after the spawn.
  ASSERT_GE(saved_stdin, 0);
  ::close(STDIN_FILENO);
  const int out = open_output();
  // With 0 closed, open takes the lowest free number. Without the raising step in spawn, the
  // child's dup2 onto 0 would replace this file before it was copied to 1 and 2.
  ASSERT_EQ(out, STDIN_FILENO);
  auto child = ChildProcess::spawn({.program = "/bin/sh",
                                    .arguments = {"-c", "cat; echo out; echo err >&2"},
                                    .working_directory = "/",
                                    .stdout_fd = out,
                                    .stderr_fd = out});
  ::close(out);
  // Standard input is restored before any assertion on the child, so a failure cannot leave the
  // test process without it.
  ASSERT_EQ(::dup2(saved_stdin, STDIN_FILENO), STDIN_FILENO);
  ::close(saved_stdin);

  ASSERT_TRUE(child) << child.error();
  ASSERT_EQ(::write(child->stdin_fd(), "piped\n", 6), 6);
  child->close_stdin();
  ASSERT_TRUE(child->wait());
  // cat passes the piped line through, and then both echoes follow in the same file.
  EXPECT_EQ(output(), "piped\nout\nerr\n");
}

}  // namespace
}  // namespace morvane::api_bridge
