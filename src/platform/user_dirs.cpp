/*
 * Finds per-user folders. Home is $HOME if absolute, else the password entry of the real user id.
 * Each XDG folder is its variable if absolute, else the fallback under home. A step without an
 * absolute path yields an empty optional.
 */
#include "platform/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace morvane::platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // Unset, empty and relative values are all refused here.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> home_from_passwd() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it sets no limit, and 16384 bytes are used then; a buffer still too
  // small makes getpwuid_r fail, giving no home.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* fallback) {
  if (auto dir = absolute_env(variable)) return dir;
  if (auto home = home_dir()) return *home / fallback;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (auto home = absolute_env("HOME")) return home;
  return home_from_passwd();
}

std::optional<std::filesystem::path> user_data_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> user_state_dir() {
  return xdg_dir("XDG_STATE_HOME", ".local/state");
}

}  // namespace morvane::platform
