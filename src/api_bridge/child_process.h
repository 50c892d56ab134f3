#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api_bridge/owned_fd.h"

namespace morvane::api_bridge {

// How a child ended, as waitpid reported it.
struct ExitStatus {
  int wait_status = 0;

  bool success() const;
  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 77", with " (core dumped)" when so.
  std::string text() const;
};

struct SpawnOptions {
  // A name without a slash is looked up in the PATH entry of `environment`, the one the child
  // will see, not in the launcher's own.
  std::filesystem::path program{};
  std::vector<std::string> arguments{};  // after the program name
  std::filesystem::path working_directory{};
  std::vector<std::string> environment{};  // "NAME=value", the child's whole environment
  int stdout_fd = -1;                      // duplicated into the child; the caller keeps its own
  int stderr_fd = -1;
};

// One child process with a pipe on its standard input. The child inherits nothing but its
// three standard streams. Move-only; the destructor closes the pipe but neither waits nor kills.
class ChildProcess {
 public:
  // The error is the system's error text.
  static std::expected<ChildProcess, std::string> spawn(const SpawnOptions& options);

  pid_t pid() const { return pid_; }
  // The launcher's end of the child's standard input; -1 once closed.
  int stdin_fd() const { return stdin_.get(); }
  void close_stdin() { stdin_.reset(); }

  // Empty while the child runs. Once reaped, the status is remembered and returned again.
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  std::expected<ExitStatus, std::string> wait();
  // SIGKILL; a child already reaped is left alone.
  std::expected<void, std::string> kill();

 private:
  ChildProcess(pid_t pid, OwnedFd stdin_write) : pid_(pid), stdin_(std::move(stdin_write)) {}

  pid_t pid_ = -1;
  OwnedFd stdin_;
  std::optional<ExitStatus> status_;
};

}  // namespace morvane::api_bridge
