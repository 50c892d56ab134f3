/*
 * Starts an Xvfb server on a free display and learns its number through a pipe the server writes
 * to; destruction stops and reaps it.
 */
#include "private_display.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace shell::testing {

PrivateDisplay::PrivateDisplay() {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);  // dup2 clears close-on-exec
  const char* argv[] = {"Xvfb",         "-displayfd", "3",   "-screen", "0",
                        "1920x1080x24", "-nolisten",  "tcp", nullptr};
  const int spawned =
      posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write end, or the read below would never see end of file if Xvfb
  // exits without writing.
  close(ready[1]);
  if (spawned != 0) {
    close(ready[0]);
    throw std::runtime_error(std::string("cannot start Xvfb: ") + std::strerror(spawned));
  }
  // The server writes its display number once it accepts clients.
  std::string number;
  char c = 0;
  while (read(ready[0], &c, 1) == 1 && c != '\n') number += c;
  close(ready[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  name_ = ":" + number;
}

PrivateDisplay::~PrivateDisplay() {
  // waitpid reaps the stopped server so no zombie remains.
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

}  // namespace shell::testing
