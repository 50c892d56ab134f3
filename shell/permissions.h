#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Which page may call which command. The origin is the one the shell saw the page commit, never
// a value the page supplies. It applies to every window alike:
//  - the application's own pages may call every command;
//  - pages of a granted remote origin may call the shell's default set and nothing else;
//  - any other page (another origin, or none at all) may call nothing.
class PermissionTable {
 public:
  PermissionTable(std::string app_origin, std::vector<std::string> granted_origins)
      : app_origin_(std::move(app_origin)), granted_(std::move(granted_origins)) {}

  bool is_app_local(const std::optional<std::string>& origin) const {
    return origin == app_origin_;
  }
  // "Command {} not allowed by ACL" when the page may not call `command`.
  std::expected<void, std::string> check(const std::optional<std::string>& origin,
                                         std::string_view command) const;

 private:
  std::string app_origin_;
  std::vector<std::string> granted_;
};

}  // namespace shell
