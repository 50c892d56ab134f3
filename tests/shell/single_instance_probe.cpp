// A stand-in application for the single-instance tests. Environment: SI_PROBE_IDENTIFIER (the
// application identifier), optionally SI_PROBE_UID (run as that user, gid alike, from the
// start). Prints its outcome on the first line; while running, prints one JSON line
// {"cwd": ..., "args": [...]} per hand-over received. Ends on SIGTERM.
#include <grp.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell/single_instance.h"

namespace {

std::mutex output_mutex;

void print_line(const std::string& line) {
  const std::lock_guard lock(output_mutex);
  std::cout << line << std::endl;
}

const char* outcome_name(shell::SingleInstance::Outcome outcome) {
  switch (outcome) {
    case shell::SingleInstance::Outcome::HandedOver:
      return "HandedOver";
    case shell::SingleInstance::Outcome::Listening:
      return "Listening";
    case shell::SingleInstance::Outcome::NotListening:
      return "NotListening";
  }
  return "?";
}

bool become_user(const char* uid_text) {
  const auto id = static_cast<uid_t>(std::strtoul(uid_text, nullptr, 10));
  return ::setgroups(0, nullptr) == 0 && ::setgid(id) == 0 && ::setuid(id) == 0;
}

}  // namespace

// The environment is read before any other thread exists.
// NOLINTBEGIN(concurrency-mt-unsafe)
int main(int argc, char** argv) {
  const char* identifier = std::getenv("SI_PROBE_IDENTIFIER");
  if (identifier == nullptr) {
    std::cerr << "SI_PROBE_IDENTIFIER is not set\n";
    return 2;
  }
  if (const char* uid = std::getenv("SI_PROBE_UID"); uid != nullptr && !become_user(uid)) {
    std::cerr << "cannot switch to user " << uid << "\n";
    return 2;
  }
  // NOLINTEND(concurrency-mt-unsafe)
  // Blocked before the listener thread exists, so only sigwait below ever takes it.
  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &terminate, nullptr);

  const std::vector<std::string> args(argv, argv + argc);
  shell::SingleInstance::Outcome outcome{};
  auto instance = shell::SingleInstance::start(
      identifier, args,
      [](std::vector<std::string> args, std::string cwd) {
        print_line(nlohmann::json{{"cwd", cwd}, {"args", args}}.dump());
      },
      &outcome);
  print_line(outcome_name(outcome));
  if (outcome == shell::SingleInstance::Outcome::HandedOver) return 0;

  int signal = 0;
  sigwait(&terminate, &signal);
  instance.reset();
  return 0;
}
