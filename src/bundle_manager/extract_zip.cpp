#include "bundle_manager/extract_zip.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "platform/file_io.h"
#include "platform/os_error.h"

namespace morvane::bundle_manager {
namespace {

namespace fs = std::filesystem;

// Big enough that a typical script or package file takes one read and one write.
constexpr std::size_t kCopyBufferSize = std::size_t{256} * 1024;

struct CloseArchive {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct CloseEntry {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using ArchivePtr = std::unique_ptr<zip_t, CloseArchive>;
using EntryPtr = std::unique_ptr<zip_file_t, CloseEntry>;

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

std::string archive_error_text(zip_t* archive) {
  return zip_error_strerror(zip_get_error(archive));
}

std::expected<void, std::string> clear_destination(const fs::path& dest) {
  std::error_code error;
  const auto status = fs::symlink_status(dest, error);
  if (status.type() == fs::file_type::not_found) return {};
  if (error) return std::unexpected(platform::os_error_text(error));
  if (fs::is_directory(status)) {
    fs::remove_all(dest, error);
  } else if (fs::is_symlink(status)) {
    fs::remove(dest, error);
  } else {
    // Only a directory is ours to empty; a file in its place is left for a person to look at.
    error = std::make_error_code(std::errc::not_a_directory);
  }
  if (error) return std::unexpected(platform::os_error_text(error));
  return {};
}

std::expected<ArchivePtr, std::string> open_archive(std::span<const std::byte> bytes) {
  // The reader takes no bytes at all for an empty archive; a ZIP file has at least its end
  // record, so nothing is no archive.
  if (bytes.empty()) return std::unexpected(zip_error_text(ZIP_ER_NOZIP));
  zip_error_t error;
  zip_error_init(&error);
  // The reader borrows the bytes: a bundle can be a gigabyte, and it is already in memory.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = source == nullptr ? nullptr : zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    if (source != nullptr) zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(text));
  }
  zip_error_fini(&error);
  return ArchivePtr(archive);
}

// Components of `path` as `/` separates them, without empty and `.` ones.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0; start <= path.size();) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") out.push_back(piece);
    start = end + 1;
  }
  return out;
}

// Where entry `name` lands below `root`, or nothing when it would land elsewhere. Once `..` is
// refused, a relative name cannot climb out of the root and an absolute one is inside only if
// it starts with the root's components; and since extraction never creates a symbolic link, no
// path below the root leads out of it. So a lexical check is enough, with no call to the system
// per entry.
std::optional<std::string> place_of(const std::string& root, std::string_view name) {
  const auto name_parts = components(name);
  if (std::ranges::find(name_parts, "..") != name_parts.end()) return std::nullopt;
  if (!name.starts_with('/')) return root + "/" + std::string(name);
  const auto root_parts = components(root);
  if (!root.starts_with('/') || name_parts.size() < root_parts.size() ||
      !std::equal(root_parts.begin(), root_parts.end(), name_parts.begin())) {
    return std::nullopt;
  }
  return std::string(name);
}

// Creates directories below the root, remembering those already made so that thousands of
// files in a few folders cost one creation per folder.
class DirectoryMaker {
 public:
  explicit DirectoryMaker(std::string root) { made_.insert(std::move(root)); }

  std::expected<void, std::string> make(std::string_view dir) {
    while (dir.size() > 1 && dir.ends_with('/')) dir.remove_suffix(1);
    std::string key(dir);
    if (made_.contains(key)) return {};
    std::error_code error;
    fs::create_directories(key, error);
    if (error) return std::unexpected(platform::os_error_text(error));
    made_.insert(std::move(key));
    return {};
  }

 private:
  std::unordered_set<std::string> made_;
};

std::expected<void, std::string> copy_entry(zip_file_t* entry, int fd, std::vector<char>& buffer) {
  for (;;) {
    const zip_int64_t read = zip_fread(entry, buffer.data(), buffer.size());
    if (read < 0) return std::unexpected(zip_error_strerror(zip_file_get_error(entry)));
    if (read == 0) return {};
    if (auto written = platform::write_all(fd, {buffer.data(), static_cast<std::size_t>(read)}); !written) {
      return written;
    }
  }
}

std::expected<void, std::string> write_file(const std::string& path, EntryPtr entry,
                                            std::vector<char>& buffer) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected("create file: " + platform::last_os_error_text());
  auto copied = copy_entry(entry.get(), fd, buffer);
  if (::close(fd) != 0 && copied) copied = std::unexpected(platform::last_os_error_text());
  // Closing the entry reports a checksum failure the reads may not have.
  if (const int code = zip_fclose(entry.release()); code != 0 && copied) {
    copied = std::unexpected(zip_error_text(code));
  }
  if (!copied) return std::unexpected("extract file: " + copied.error());
  return {};
}

// Anything but stored and Deflate entries is refused, whatever the reader could decode.
std::expected<void, std::string> check_method(zip_t* archive, zip_uint64_t index) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0)
    return std::unexpected(archive_error_text(archive));
  if ((stat.valid & ZIP_STAT_COMP_METHOD) != 0 && stat.comp_method != ZIP_CM_STORE &&
      stat.comp_method != ZIP_CM_DEFLATE) {
    return std::unexpected(zip_error_text(ZIP_ER_COMPNOTSUPP));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> extract_zip_secure(std::span<const std::byte> archive,
                                                    const fs::path& dest) {
  if (auto cleared = clear_destination(dest); !cleared) {
    return std::unexpected("clear dest: " + cleared.error());
  }
  std::error_code error;
  fs::create_directories(dest, error);
  if (error) return std::unexpected("create dest: " + platform::os_error_text(error));
  auto opened = open_archive(archive);
  if (!opened) return std::unexpected("zip open: " + opened.error());
  auto canonical = fs::canonical(dest, error);
  const std::string root = error ? dest.native() : canonical.native();

  DirectoryMaker directories(root);
  std::vector<char> buffer(kCopyBufferSize);
  const auto count = static_cast<zip_uint64_t>(zip_get_num_entries(opened->get(), 0));
  for (zip_uint64_t index = 0; index < count; ++index) {
    zip_t* za = opened->get();
    if (auto method = check_method(za, index); !method) {
      return std::unexpected("zip entry: " + method.error());
    }
    EntryPtr entry(zip_fopen_index(za, index, 0));
    const char* raw_name = entry ? zip_get_name(za, index, 0) : nullptr;
    if (raw_name == nullptr) return std::unexpected("zip entry: " + archive_error_text(za));
    const std::string name = raw_name;

    const auto place = place_of(root, name);
    if (!place) return std::unexpected("zip slip rejected: " + name);
    if (name.ends_with('/') || name.ends_with('\\')) {
      if (auto made = directories.make(*place); !made) {
        return std::unexpected("mkdir: " + made.error());
      }
      continue;
    }
    if (const auto slash = place->rfind('/'); slash != std::string::npos && slash > 0) {
      if (auto made = directories.make(std::string_view(*place).substr(0, slash)); !made) {
        return std::unexpected("mkdir parent: " + made.error());
      }
    }
    if (auto written = write_file(*place, std::move(entry), buffer); !written) return written;
  }
  return {};
}

std::expected<void, std::string> extract_zip_secure(std::string_view archive,
                                                    const fs::path& dest) {
  return extract_zip_secure(std::as_bytes(std::span(archive)), dest);
}

}  // namespace morvane::bundle_manager
