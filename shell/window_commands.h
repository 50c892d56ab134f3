#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "shell/command_bridge.h"
#include "shell/web_window.h"

namespace shell {

using Broadcast = std::function<void(std::string_view event, const Json& payload)>;

// The shell's own commands, called by the page of `window`: events (listen, unlisten, emit to
// every listening page through `broadcast`), read-only window queries, starting a window drag
// and the maximise toggle. Nothing for a name that is not one of them.
CommandResult run_window_command(WebWindow& window, std::string_view command, const Json& args,
                                 const Broadcast& broadcast);

}  // namespace shell
