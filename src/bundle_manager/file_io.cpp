#include "bundle_manager/file_io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/file_io.h"
#include "platform/os_error.h"

namespace morvane::bundle_manager {
namespace {

// Unique among the live writers: the process id tells processes apart, the counter threads.
// A leftover of a killed process can only be met again by a later process of the same id,
// which truncates it and carries on.
std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  return path.parent_path() /
         fmt::format(".{}.{}.{}.tmp", path.filename().native(), ::getpid(), counter++);
}

std::expected<void, std::string> write_and_sync(int fd, std::string_view bytes) {
  if (auto written = platform::write_all(fd, bytes); !written) return written;
  if (::fsync(fd) != 0) return std::unexpected(platform::last_os_error_text());
  return {};
}

// Makes the rename itself durable. The new content is already in place and visible, so a
// failure here is no reason to report the replacement as failed.
void sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes) {
  const auto temporary = temporary_sibling(path);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(platform::last_os_error_text());
  auto written = write_and_sync(fd, bytes);
  if (::close(fd) != 0 && written) written = std::unexpected(platform::last_os_error_text());
  if (written && std::rename(temporary.c_str(), path.c_str()) != 0) {
    written = std::unexpected(platform::last_os_error_text());
  }
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  sync_directory(path.has_parent_path() ? path.parent_path() : ".");
  return {};
}

}  // namespace morvane::bundle_manager
