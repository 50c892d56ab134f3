#pragma once

#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shell/app_handle.h"

// The script interface every page gets: a global `shell` with invoke, listen and emit, and the
// drag region. The page talks to a small bridge script that lives in a script world of its own,
// the only place where the native message handler is reachable, so frames and scripts of other
// origins inside a page cannot post to it directly.
namespace shell::page_script {

inline constexpr const char* kBridgeWorld = "shell-bridge";
inline constexpr const char* kMessageHandler = "shell";

// Registers the message handler and adds both scripts (top frame only, before any page script).
void install(WebKitUserContentManager* manager);

// Script, run in the bridge world, that hands `payload` to the page's listeners of `event`.
std::string delivery_script(std::string_view event, const Json& payload);

}  // namespace shell::page_script
