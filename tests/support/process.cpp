/*
 * Helpers for tests that run child processes: polling a condition until a deadline, and building a
 * child's environment from this process's own.
 */
#include "support/process.h"

#include <algorithm>
#include <thread>

extern char** environ;  // NOLINT(readability-redundant-declaration): not declared by POSIX headers

namespace morvane::testing {

// Polls every 20 ms. Once the deadline has passed, the condition is checked one last time, so a
// change during the final sleep still counts.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::vector<std::string> environment_with(const std::vector<std::string>& extra,
                                          const std::function<bool(std::string_view name)>& drop) {
  const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const auto name = name_of(*entry);
    // With a name twice, getenv finds the first: an overridden variable must go.
    const bool replaced =
        std::ranges::any_of(extra, [&](const std::string& e) { return name_of(e) == name; });
    if (!replaced && !(drop && drop(name))) environment.emplace_back(*entry);
  }
  // Extras go last, after every inherited entry with the same name was skipped; with extra
  // {"PORT=1"}, an inherited PORT=2 is left out.
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

}  // namespace morvane::testing
