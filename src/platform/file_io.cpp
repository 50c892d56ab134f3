/*
 * Writes a whole buffer to a descriptor, retrying after signals and short writes.
 */
#include "platform/file_io.h"

#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"

namespace morvane::platform {

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      // EINTR means nothing was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error_text());
    }
    // A short write drops only the bytes written, and the loop sends the rest.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace morvane::platform
