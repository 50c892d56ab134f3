/*
 * Scoped helpers for tests: a temporary directory removed with its contents, an environment
 * variable restored at scope exit, a temporary home built from both, and whole-file read and
 * write.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "morvane/config.h"

namespace morvane::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "morvane-test-XXXXXX").string();
  // mkdtemp fills in the six X's in place, so pattern then holds the path it created.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Every step takes an error_code, so the destructor never throws; a failure only leaves files
  // behind.
  std::error_code ignored;
  // Tests may leave read-only directories behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before setenv can replace it. When there was none, nothing is
  // remembered, so the destructor unsets the variable instead of setting it empty.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

// Members are built in declaration order, dir_ first, so the directory exists before HOME points
// at it. Destruction runs in reverse: the variables are restored before the directory is removed.
TempHome::TempHome()
    : home_("HOME", dir_.path().string()),
      data_("XDG_DATA_HOME", std::nullopt),
      state_("XDG_STATE_HOME", std::nullopt) {}

std::filesystem::path TempHome::data_dir() const {
  return home() / ".local/share" / config::kAppIdentifier;
}

std::filesystem::path TempHome::log_dir() const {
  return home() / ".local/state" / config::kAppIdentifier;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  // Missing parent directories are created, so tests can write to paths that do not exist yet.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Checked after the write, so both an open failure and a write failure throw.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace morvane::testing
