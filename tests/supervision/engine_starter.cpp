// A stand-in launcher for tests that need the launcher as a process of its own: it starts the
// engine of the bundle in argv[1] (version argv[2]), prints "engine <pid>" and then waits to
// be killed, never calling stop.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "api_bridge/server.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: engine_starter BUNDLE_DIR VERSION\n");
    return 2;
  }
  namespace api_bridge = morvane::api_bridge;
  const auto started = api_bridge::start({.version = argv[2], .path = argv[1]});
  if (!started) {
    fmt::print("error: {}\n", started.error());
    return 1;
  }
  {
    std::lock_guard lock(api_bridge::SERVER.mutex);
    fmt::print("engine {}\n", api_bridge::SERVER.child->pid());
  }
  std::fflush(stdout);
  while (true) ::pause();
}
