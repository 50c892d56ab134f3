/*
 * Turns page messages into calls, routes them past the permission table to the shell's or the
 * application's handler, and renders the outcome as the reply text. A handler that declines, or an
 * empty handler, ends in "not found", and a thrown std::exception becomes a "failed" error.
 */
#include "shell/command_bridge.h"

#include "shell/builtin_commands.h"

namespace shell {

using json = Json;

std::expected<Call, std::string> parse_call(std::string_view message) {
  // Parsing without exceptions yields a discarded value on malformed text. That value is not an
  // object, so "", truncated JSON and arrays all get the generic error.
  const json parsed = json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return std::unexpected("invalid command message");
  const auto command = parsed.find("cmd");
  if (command == parsed.end() || !command->is_string() ||
      command->get_ref<const std::string&>().empty()) {
    return std::unexpected("invalid command message: no command name");
  }
  const auto args = parsed.find("args");
  // "args" is copied as it stands, null included; only a missing key becomes {}.
  return Call{command->get<std::string>(), args == parsed.end() ? json::object() : *args};
}

std::string reply_text(const std::expected<json, std::string>& result) {
  const json reply = result ? json{{"ok", true}, {"value", *result}}
                            : json{{"ok", false}, {"error", result.error()}};
  // Texts from native code may hold invalid UTF-8; the page gets U+FFFD instead of no answer.
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::expected<json, std::string> route_call(const PermissionTable& permissions,
                                            const std::optional<std::string>& origin,
                                            const Call& call, const CommandHandler& builtins,
                                            const CommandHandler& app_commands) {
  // The permission check comes first, so a denied call never reaches any handler.
  if (auto allowed = permissions.check(origin, call.command); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  // The prefix alone picks the handler. A shell-prefixed name that builtins declines never falls
  // through to the application and ends "not found".
  const auto& handler = builtin::is_builtin_name(call.command) ? builtins : app_commands;
  try {
    // An empty handler, as when there is no application dispatcher, counts as not knowing the
    // name.
    if (handler) {
      if (auto answer = handler(call.command, call.args)) return std::move(*answer);
    }
  } catch (const std::exception& error) {
    return std::unexpected("command " + call.command + " failed: " + error.what());
  }
  return std::unexpected("command " + call.command + " not found");
}

}  // namespace shell
