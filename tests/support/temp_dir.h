#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::testing {

// A fresh directory under the system temp dir, removed with everything in it at scope exit.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, given nullopt, unsets) an environment variable until scope exit.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Points the per-user directories at a temporary home: HOME is set, the XDG variables are
// unset, so data lands in home()/.local/share and logs in home()/.local/state.
class TempHome {
 public:
  TempHome();
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path data_dir() const;  // the launcher's data directory
  std::filesystem::path log_dir() const;   // the launcher's log directory

 private:
  TempDir dir_;
  ScopedEnv home_;
  ScopedEnv data_;
  ScopedEnv state_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace morvane::testing
