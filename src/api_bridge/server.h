#pragma once

#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api_bridge/child_process.h"
#include "api_bridge/port.h"
#include "bundle_manager/active_bundle.h"

namespace morvane::api_bridge {

inline constexpr std::chrono::milliseconds kHealthPollInterval{150};
inline constexpr std::chrono::seconds kStartupDeadline{30};
inline constexpr std::chrono::milliseconds kStopGrace{1500};
inline constexpr std::chrono::milliseconds kStopPollInterval{50};

// Given to Node.js after --eval, with server.js as the next argument: the engine ends with
// status 0 once its standard input ends or fails (the launcher closed it, or died), then
// server.js is loaded.
inline constexpr std::string_view kStdinWatchWrapper =
    "process.stdin.on('end',()=>process.exit(0));process.stdin.on('error',()=>process.exit(0));"
    "process.stdin.resume();require(process.argv[1]);";

// The engine process this launcher started, if any. The lock is held only to put the handle in,
// take it out, or ask without blocking whether the process has ended.
struct ServerSlot {
  std::mutex mutex;
  std::optional<ChildProcess> child;
};
extern ServerSlot SERVER;

// "http://127.0.0.1:47147"
std::string server_base_url();

// Runs the engine of `bundle` and returns once it answers its health check as that bundle's
// engine, or with the text that tells the user why it could not.
std::expected<void, std::string> start(const bundle_manager::Bundle& bundle);

// Ends the engine this launcher started: its input is closed, and after kStopGrace it is
// killed. Returns once the process is reaped; does nothing when no engine is held.
void stop();

}  // namespace morvane::api_bridge
