#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api_bridge/child_process.h"
#include "support/process.h"
#include "support/temp_dir.h"

// Helpers for tests that run the real test engines of tests/fixtures/engines under Node.js.
namespace morvane::supervision_testing {

using testing::environment_with;
using testing::eventually;
using testing::kPatience;

std::filesystem::path engine_fixture(std::string_view name);

// A loopback port nothing listens on right now.
std::uint16_t free_port();

// Runs `node <script> <arguments>` with PORT and HOSTNAME set for `port`, both output streams
// into `output`.
api_bridge::ChildProcess run_node(const std::filesystem::path& script, std::uint16_t port,
                                  const std::filesystem::path& output,
                                  const std::vector<std::string>& arguments = {},
                                  const std::vector<std::string>& extra_environment = {});

// True once `path` exists and contains `text`.
bool file_contains(const std::filesystem::path& path, std::string_view text);

// The launcher log's lines from now on, through a log file in a temporary directory.
class LogCapture {
 public:
  LogCapture();
  std::string text() const;

 private:
  testing::TempDir dir_;
};

// A socket of this process listening on 127.0.0.1:`port` until destroyed.
class LoopbackListener {
 public:
  explicit LoopbackListener(std::uint16_t port);
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

 private:
  int fd_ = -1;
};

// A loopback listener that only counts the connections made to it (never accepted before
// connections() is asked).
class ConnectionRecorder {
 public:
  ConnectionRecorder();
  ConnectionRecorder(const ConnectionRecorder&) = delete;
  ConnectionRecorder& operator=(const ConnectionRecorder&) = delete;
  ~ConnectionRecorder();
  std::uint16_t port() const { return port_; }
  int connections() const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace morvane::supervision_testing
