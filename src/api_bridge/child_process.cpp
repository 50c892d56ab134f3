/*
 * Starts child processes through posix_spawn and tracks them until they are reaped. spawn resolves
 * the program against the child's own PATH and creates the standard-input pipe. It lifts any
 * stream numbered below 3 out of the way, then records the chdir, the three dup2 steps, the close
 * of every higher descriptor and the signal reset in a SpawnAttributes before launching. The
 * returned ChildProcess keeps the pid and the pipe's write end. try_wait and wait store the first
 * reaped status in status_, which kill also consults.
 */
#include "api_bridge/child_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <utility>

#include "api_bridge/owned_fd.h"
#include "platform/os_error.h"

namespace morvane::api_bridge {
namespace {

// Returns the value of the first "PATH=" entry, or an empty view when there is none, which the
// caller treats like an empty PATH.
std::string_view path_entry(const std::vector<std::string>& environment) {
  constexpr std::string_view kPrefix = "PATH=";
  for (const auto& entry : environment) {
    if (entry.starts_with(kPrefix)) return std::string_view(entry).substr(kPrefix.size());
  }
  return {};
}

// The executable that a shell would run for `program` under the child's PATH. Candidates are
// made absolute so that the working-directory change in the child cannot redirect them.
std::expected<std::filesystem::path, int> resolve_program(
    const std::filesystem::path& program, const std::vector<std::string>& environment) {
  std::error_code ignored;
  // A name containing a slash is not searched, only made absolute against the launcher's current
  // directory; "bin/tool" run from /srv becomes /srv/bin/tool.
  if (program.native().find('/') != std::string::npos) {
    return std::filesystem::absolute(program, ignored);
  }
  // The error stays ENOENT unless some candidate exists but fails access with EACCES; the search
  // continues past it and a later hit still wins. A candidate that is executable but not a regular
  // file, such as a directory, is skipped without changing the error.
  int error = ENOENT;
  std::string_view search = path_entry(environment);
  while (true) {
    const auto colon = search.find(':');
    // An empty entry, as in "a::b" or an absent or empty PATH, means "." and is resolved against
    // the launcher's directory. With PATH=/nonexistent:/opt/bin and program "greet",
    // /nonexistent/greet is tried first, then /opt/bin/greet.
    const std::string_view dir = search.substr(0, colon);
    const auto candidate = std::filesystem::absolute(
        std::filesystem::path(dir.empty() ? "." : dir) / program, ignored);
    if (::access(candidate.c_str(), X_OK) == 0) {
      if (std::filesystem::is_regular_file(candidate, ignored)) return candidate;
    } else if (errno == EACCES) {
      error = EACCES;
    }
    if (colon == std::string_view::npos) break;
    search.remove_prefix(colon + 1);
  }
  return std::unexpected(error);
}

// A descriptor numbered 3 or higher: a source below 3 could be overwritten by an earlier dup2
// in the child before its own turn comes.
std::expected<OwnedFd, int> above_standard_streams(int fd) {
  // The descriptor is already 3 or higher, so an empty OwnedFd tells the caller to keep the
  // original number.
  if (fd > STDERR_FILENO) return OwnedFd();
  // The copy is close-on-exec, but dup2 in the child gives each target a fresh descriptor without
  // that flag, so the program still receives 0, 1 and 2.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return std::unexpected(errno);
  return OwnedFd(moved);
}

class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }

  // The child starts in `dir` with exactly the three given streams and, whatever the launcher
  // blocks or ignores, every signal unblocked and at its default action.
  int prepare(const std::filesystem::path& dir, std::array<int, 3> streams) {
    // Each step runs only while every earlier one succeeded, and the first nonzero error number is
    // returned. The chdir is only recorded here; if it fails, it does so inside posix_spawn.
    int rc = posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str());
    for (int target = 0; rc == 0 && target < 3; ++target) {
      rc = posix_spawn_file_actions_adddup2(&actions_, streams[target], target);
    }
    // Closes every descriptor from 3 up in the child, including the raised copies and any
    // descriptor the launcher opened without close-on-exec.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes_, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes_, &all);
    if (rc == 0) {
      // The empty mask and the all-signals default list take effect only when these two flags are
      // set.
      rc = posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    return rc;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
};

// Returns pointers into `texts` followed by nullptr, so `texts` must stay alive and must not be
// resized while the pointers are in use.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

// Only a normal exit with code 0 counts as success; a death by signal never does.
bool ExitStatus::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::string ExitStatus::text() const {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  // Neither exited nor signalled, for instance a stopped child, so the raw status number is shown.
  if (!WIFSIGNALED(wait_status)) return fmt::format("wait status: {}", wait_status);
  const int signal = WTERMSIG(wait_status);
  std::string text = fmt::format("signal: {}", signal);
  // For a number sigabbrev_np does not know, such as 77, it gives no name and only the number is
  // shown.
  if (const char* name = sigabbrev_np(signal)) text += fmt::format(" (SIG{})", name);
  if (WCOREDUMP(wait_status)) text += " (core dumped)";
  return text;
}

std::expected<ChildProcess, std::string> ChildProcess::spawn(const SpawnOptions& options) {
  // Error numbers, whether from errno or returned by the posix_spawn calls, become the system's
  // text here.
  const auto fail = [](int error) { return std::unexpected(platform::os_error_text(error)); };

  const auto program = resolve_program(options.program, options.environment);
  if (!program) return fail(program.error());

  std::array<int, 2> pipe_fds{};
  if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) return fail(errno);
  // Both pipe ends close when spawn returns unless moved out. The read end therefore closes in the
  // launcher, so once close_stdin drops the write end, the child reads end of file.
  OwnedFd stdin_read(pipe_fds[0]);
  OwnedFd stdin_write(pipe_fds[1]);

  std::array<int, 3> streams = {stdin_read.get(), options.stdout_fd, options.stderr_fd};
  std::vector<OwnedFd> raised;
  // raised keeps the moved copies open until posix_spawn has run, because the recorded dup2
  // actions refer to their numbers.
  for (int& stream : streams) {
    auto moved = above_standard_streams(stream);
    if (!moved) return fail(moved.error());
    if (moved->get() >= 0) {
      stream = moved->get();
      raised.push_back(std::move(*moved));
    }
  }

  SpawnAttributes attributes;
  if (const int rc = attributes.prepare(options.working_directory, streams); rc != 0) {
    return fail(rc);
  }

  // argv[0] is the program as given, not the resolved path. env_texts is a copy because c_strings
  // needs mutable strings.
  std::vector<std::string> argv_texts{options.program.native()};
  argv_texts.insert(argv_texts.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> env_texts = options.environment;
  const auto argv = c_strings(argv_texts);
  const auto envp = c_strings(env_texts);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program->c_str(), attributes.actions(), attributes.attributes(),
                             argv.data(), envp.data());
  if (rc != 0) return fail(rc);
  return ChildProcess(pid, std::move(stdin_write));
}

std::expected<std::optional<ExitStatus>, std::string> ChildProcess::try_wait() {
  // A second waitpid on a pid that was already reaped would fail, so the remembered status is
  // returned instead.
  if (status_) return status_;
  int wait_status = 0;
  pid_t reaped = 0;
  do {
    // With WNOHANG, waitpid returns 0 while the child still runs; a call interrupted by a signal
    // is retried.
    reaped = ::waitpid(pid_, &wait_status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped < 0) return std::unexpected(platform::last_os_error_text());
  if (reaped == 0) return std::optional<ExitStatus>{};
  status_ = ExitStatus{wait_status};
  return status_;
}

std::expected<ExitStatus, std::string> ChildProcess::wait() {
  if (status_) return *status_;
  int wait_status = 0;
  pid_t reaped = 0;
  do {
    reaped = ::waitpid(pid_, &wait_status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped < 0) return std::unexpected(platform::last_os_error_text());
  status_ = ExitStatus{wait_status};
  return *status_;
}

std::expected<void, std::string> ChildProcess::kill() {
  // Once reaped, the id may already belong to another process.
  if (status_) return {};
  if (::kill(pid_, SIGKILL) != 0) return std::unexpected(platform::last_os_error_text());
  return {};
}

}  // namespace morvane::api_bridge
