/*
 * Reads and writes active.json, the pointer in the per-user data directory that names the
 * installed bundle to run. active_bundle() reads it with plain system calls, requires valid UTF-8,
 * parses it with ActivePointer::parse and accepts it only if the named directory holds a regular
 * server.js, warning otherwise; every other failure yields no bundle without a log line.
 * write_active() renders the pointer with to_text() and hands it to replace_file.
 */
#include "bundle_manager/active_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "bundle_manager/file_io.h"
#include "morvane/config.h"
#include "platform/log.h"
#include "platform/os_error.h"
#include "platform/strict_json.h"
#include "platform/text.h"
#include "platform/user_dirs.h"

namespace morvane::bundle_manager {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPointerFile = "active.json";
constexpr std::string_view kEntryFile = "server.js";

// The pointer file's bytes, or nothing when it is not a readable regular file. Plain system
// calls: stream reads throw on a directory, and this read must never fail the boot.
std::optional<std::string> read_text_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat info {};
  // A directory opens read-only without error, so this type check is what keeps it from being read
  // as text.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    text.emplace();
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got == 0) break;
      // A read interrupted by a signal is retried; any other read error discards what was read so
      // far.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        text.reset();
        break;
      }
      text->append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

std::expected<ActivePointer, std::string> ActivePointer::parse(std::string_view text) {
  const auto record = platform::JsonRecord::parse(text);
  if (!record) return std::unexpected(record.error());
  auto version = record->required<std::string>("version");
  if (!version) return std::unexpected(std::move(version.error()));
  auto path = record->required<std::string>("path");
  if (!path) return std::unexpected(std::move(path.error()));
  return ActivePointer{.version = std::move(*version), .path = std::move(*path)};
}

std::expected<std::string, std::string> ActivePointer::to_text() const {
  // The path is lossy UTF-8 already; a version that is not valid UTF-8 makes dump() throw.
  try {
    // ordered_json keeps insertion order, so version precedes path in the output; plain json would
    // sort the keys.
    const nlohmann::ordered_json json = {{"version", version}, {"path", path}};
    return json.dump(2) + "\n";
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(error.what());
  }
}

std::expected<fs::path, std::string> morvane_data_dir() {
  const auto base = platform::user_data_dir();
  if (!base) return std::unexpected("Could not resolve app data directory");
  return *base / config::kAppIdentifier;
}

std::expected<fs::path, std::string> bundles_root() {
  auto data_dir = morvane_data_dir();
  if (!data_dir) return data_dir;
  auto root = *data_dir / "bundles";
  std::error_code error;
  fs::create_directories(root, error);
  if (error) return std::unexpected("create bundles dir: " + platform::os_error_text(error));
  return root;
}

std::optional<Bundle> active_bundle() {
  const auto data_dir = morvane_data_dir();
  if (!data_dir) return std::nullopt;
  const auto text = read_text_file(*data_dir / kPointerFile);
  if (!text || !platform::is_valid_utf8(*text)) return std::nullopt;
  auto pointer = ActivePointer::parse(*text);
  if (!pointer) return std::nullopt;

  // The path is copied, not moved, because the warning below still prints pointer->path.
  Bundle bundle{.version = std::move(pointer->version), .path = pointer->path};
  std::error_code error;
  // is_regular_file follows symbolic links, and with the error_code overload a missing or
  // unreadable path gives false instead of throwing.
  if (!fs::is_regular_file(bundle.path / kEntryFile, error)) {
    log::warn(kLogTarget, "cached bundle has no {} ({}); ignoring active pointer", kEntryFile,
              pointer->path);
    return std::nullopt;
  }
  return bundle;
}

std::expected<void, std::string> write_active(std::string_view version,
                                              const fs::path& bundle_dir) {
  const auto data_dir = morvane_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  std::error_code error;
  // replace_file needs the directory to exist; an existing one is not an error.
  fs::create_directories(*data_dir, error);
  if (error) return std::unexpected("create data dir: " + platform::os_error_text(error));

  // path_text renders the path as UTF-8, an invalid byte becoming U+FFFD, which to_text() needs.
  const ActivePointer pointer{.version = std::string(version),
                              .path = platform::path_text(bundle_dir)};
  const auto text = pointer.to_text();
  if (!text) return std::unexpected(text.error());
  return replace_file(*data_dir / kPointerFile, *text);
}

}  // namespace morvane::bundle_manager
