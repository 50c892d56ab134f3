#include "shell/permissions.h"

#include <algorithm>

#include "shell/builtin_commands.h"

namespace shell {

std::expected<void, std::string> PermissionTable::check(const std::optional<std::string>& origin,
                                                        std::string_view command) const {
  if (is_app_local(origin)) return {};
  const bool granted = origin && std::ranges::find(granted_, *origin) != granted_.end();
  if (granted && std::ranges::find(builtin::kDefaultSet, command) != builtin::kDefaultSet.end()) {
    return {};
  }
  return std::unexpected("Command " + std::string(command) + " not allowed by ACL");
}

}  // namespace shell
