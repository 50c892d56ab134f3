#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "morvane/config.h"

namespace morvane::api_bridge {

// The engine listens on 127.0.0.1 at this port; the launcher's address for it follows from it.
inline constexpr std::uint16_t SERVER_PORT = config::kServerPort;

inline constexpr std::chrono::milliseconds kReleaseWait{3000};
inline constexpr std::chrono::milliseconds kReleasePollInterval{100};
inline constexpr std::chrono::milliseconds kPortProbeTimeout{300};

// Processes other than this one with a TCP socket listening on `port` at a loopback or wildcard
// address, each once, in the order found. Empty when nothing can be learnt.
std::vector<pid_t> port_listeners(std::uint16_t port = SERVER_PORT);

// "[12, 34]"; "[]" when empty.
std::string pid_list_text(const std::vector<pid_t>& pids);

// Frees `port` of other processes' listeners: SIGTERM, then SIGKILL for those that stay. Fails
// while 127.0.0.1:`port` still accepts connections.
std::expected<void, std::string> reclaim_port(std::uint16_t port = SERVER_PORT);

// True when a TCP connection to 127.0.0.1:`port` is made within kPortProbeTimeout.
bool accepts_connections(std::uint16_t port);

}  // namespace morvane::api_bridge
