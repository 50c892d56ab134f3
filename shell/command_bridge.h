#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_handle.h"
#include "shell/permissions.h"

namespace shell {

// A handler answers a command it knows, or nothing when the name is not its own.
using CommandResult = std::optional<std::expected<Json, std::string>>;
using CommandHandler = std::function<CommandResult(std::string_view command, const Json& args)>;

// One call from a page: {"cmd": name, "args": value}; absent args read as {}.
struct Call {
  std::string command;
  Json args;
};
std::expected<Call, std::string> parse_call(std::string_view message);

// The answer sent back to the page: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string reply_text(const std::expected<Json, std::string>& result);

// Checks the caller's permission, then hands the call to the shell's own commands or to the
// application's. A name nobody handles is rejected with "command {} not found"; a handler that
// throws is rejected with "command {} failed: {}".
std::expected<Json, std::string> route_call(const PermissionTable& permissions,
                                            const std::optional<std::string>& origin,
                                            const Call& call, const CommandHandler& builtins,
                                            const CommandHandler& app_commands);

}  // namespace shell
