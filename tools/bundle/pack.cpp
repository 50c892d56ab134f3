#include "pack.h"

#include <fmt/format.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>
#include <vector>

#include "bundle_manager/file_io.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "key_file.h"
#include "platform/os_error.h"
#include "platform/text.h"

namespace morvane::bundle_tool {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEntryFile = "server.js";
constexpr std::string_view kManifestFile = "manifest.json";
// Unpacked files are not executable anyway; fixed modes keep archives of the same tree alike.
constexpr zip_uint32_t kFileMode = 0100644;
constexpr zip_uint32_t kDirectoryMode = 040755;

struct Entry {
  std::string name;  // relative, '/'-separated; directories end with '/'
  fs::path source;   // empty for directories
};

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// The launcher downloads over http or https only; anything else would fail on every machine.
std::expected<void, std::string> check_url(std::string_view url) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (starts_with_ignoring_case(url, scheme) && url.size() > scheme.size()) return {};
  }
  return std::unexpected(fmt::format("--url must be an http:// or https:// URL, got {}",
                                     bundle_manager::debug_quoted(url)));
}

std::expected<void, std::string> check_entry_file(const fs::path& dir) {
  std::error_code error;
  const auto status = fs::symlink_status(dir / kEntryFile, error);
  if (!fs::is_regular_file(status)) {
    return std::unexpected(
        fmt::format("{} has no regular file {} at its top", platform::path_text(dir), kEntryFile));
  }
  return {};
}

// Names as the launcher will see them: valid UTF-8, and no backslash, which some unpackers
// take for a separator and a trailing one for a directory mark.
std::expected<Entry, std::string> entry_of(const fs::directory_entry& item, const fs::path& dir) {
  const std::string shown = platform::path_text(item.path());
  std::error_code error;
  const auto status = item.symlink_status(error);
  if (error) return std::unexpected(shown + ": " + platform::os_error_text(error));
  std::string name = item.path().lexically_relative(dir).generic_string();
  if (!platform::is_valid_utf8(name)) {
    return std::unexpected(shown + ": the name is not valid UTF-8");
  }
  if (name.find('\\') != std::string::npos) {
    return std::unexpected(shown + ": the name holds a backslash");
  }
  if (fs::is_symlink(status)) {
    return std::unexpected(
        shown + " is a symbolic link; a bundle holds only regular files and directories");
  }
  if (fs::is_directory(status)) return Entry{.name = name + "/", .source = {}};
  if (fs::is_regular_file(status)) return Entry{.name = name, .source = item.path()};
  return std::unexpected(shown + " is neither a regular file nor a directory");
}

std::expected<std::vector<Entry>, std::string> list_entries(const fs::path& dir) {
  std::vector<Entry> entries;
  std::error_code error;
  fs::recursive_directory_iterator walk(dir, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    auto entry = entry_of(*walk, dir);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  if (error) {
    return std::unexpected(
        fmt::format("read {}: {}", platform::path_text(dir), platform::os_error_text(error)));
  }
  // Byte order of the paths: the same tree always gives the same order, parents first.
  std::ranges::sort(entries, {}, &Entry::name);
  return entries;
}

std::string zip_failure(zip_t* archive, std::string_view step) {
  return fmt::format("{}: {}", step, zip_strerror(archive));
}

std::expected<void, std::string> add_entry(zip_t* archive, const Entry& entry) {
  zip_int64_t index = -1;
  if (entry.source.empty()) {
    index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
  } else {
    zip_source_t* data = zip_source_file(archive, entry.source.c_str(), 0, -1);
    if (data == nullptr) return std::unexpected(zip_failure(archive, "read " + entry.name));
    index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) zip_source_free(data);
  }
  if (index < 0) return std::unexpected(zip_failure(archive, "add " + entry.name));
  const auto at = static_cast<zip_uint64_t>(index);
  const bool directory = entry.source.empty();
  if (zip_set_file_compression(archive, at, directory ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX,
                                       (directory ? kDirectoryMode : kFileMode) << 16) != 0) {
    return std::unexpected(zip_failure(archive, "set up " + entry.name));
  }
  return {};
}

// The files are read when the archive is closed, which writes it to `target`.
std::expected<void, std::string> write_zip(const std::vector<Entry>& entries,
                                           const fs::path& target) {
  int code = 0;
  zip_t* archive = zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text =
        fmt::format("create {}: {}", platform::path_text(target), zip_error_strerror(&error));
    zip_error_fini(&error);
    return std::unexpected(std::move(text));
  }
  for (const auto& entry : entries) {
    if (auto added = add_entry(archive, entry); !added) {
      zip_discard(archive);
      return added;
    }
  }
  if (zip_close(archive) != 0) {
    std::string text = zip_failure(archive, "write " + platform::path_text(target));
    zip_discard(archive);
    return std::unexpected(std::move(text));
  }
  return {};
}

std::expected<std::string, std::string> read_whole(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  std::ifstream in(path, std::ios::binary);
  std::string bytes(error ? 0 : size, '\0');
  if (error || !in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    return std::unexpected("read back " + platform::path_text(path) + ": " +
                           (error ? platform::os_error_text(error) : "short read"));
  }
  return bytes;
}

// Files in the output directory under names no reader looks for; removed unless kept.
class TemporaryFiles {
 public:
  explicit TemporaryFiles(fs::path dir) : dir_(std::move(dir)) {}
  TemporaryFiles(const TemporaryFiles&) = delete;
  TemporaryFiles& operator=(const TemporaryFiles&) = delete;
  ~TemporaryFiles() {
    for (const auto& path : paths_) ::unlink(path.c_str());
  }
  fs::path make(std::string_view final_name) {
    paths_.push_back(dir_ / fmt::format(".{}.{}.partial", final_name, ::getpid()));
    return paths_.back();
  }

 private:
  fs::path dir_;
  std::vector<fs::path> paths_;
};

std::expected<void, std::string> move(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  if (error) {
    return std::unexpected(
        fmt::format("rename to {}: {}", platform::path_text(to), platform::os_error_text(error)));
  }
  return {};
}

}  // namespace

std::string archive_name(std::string_view version) {
  return fmt::format("morvane-engine-{}.zip", version);
}

std::expected<Packed, std::string> pack(const PackOptions& options) {
  if (auto valid = bundle_manager::check_bundle_version(options.version); !valid)
    return std::unexpected(valid.error());
  if (auto valid = check_url(options.url); !valid) return std::unexpected(valid.error());
  if (auto valid = check_entry_file(options.dir); !valid) return std::unexpected(valid.error());
  const auto key = read_private_key(options.key_file);
  if (!key) return std::unexpected(key.error());
  const auto entries = list_entries(options.dir);
  if (!entries) return std::unexpected(entries.error());

  std::error_code error;
  fs::create_directories(options.out_dir, error);
  if (error) {
    return std::unexpected(fmt::format("create {}: {}", platform::path_text(options.out_dir),
                                       platform::os_error_text(error)));
  }
  const fs::path archive_path = options.out_dir / archive_name(options.version);
  const fs::path manifest_path = options.out_dir / kManifestFile;
  TemporaryFiles temporary(options.out_dir);
  const fs::path archive_partial = temporary.make(archive_path.filename().string());
  const fs::path manifest_partial = temporary.make(kManifestFile);

  if (auto written = write_zip(*entries, archive_partial); !written) {
    return std::unexpected(written.error());
  }
  const auto archive = read_whole(archive_partial);
  if (!archive) return std::unexpected(archive.error());
  if (archive->size() > bundle_manager::kMaxArchiveBytes) {
    return std::unexpected(fmt::format("the archive is {} bytes; launchers accept at most {}",
                                       archive->size(), bundle_manager::kMaxArchiveBytes));
  }
  const auto signature = crypto::sign(std::as_bytes(std::span(*archive)), *key);
  if (!signature) return std::unexpected("sign: " + signature.error());

  Packed packed{.archive = archive_path,
                .manifest_file = manifest_path,
                .manifest = {.version = options.version,
                             .min_app_version = options.min_app_version,
                             .url = options.url,
                             .sha256 = crypto::sha256_hex(*archive),
                             .signature = crypto::hex_encode(*signature),
                             .size = archive->size()}};
  const auto manifest_text = packed.manifest.to_text();
  if (!manifest_text) return std::unexpected("manifest: " + manifest_text.error());
  if (auto written = bundle_manager::replace_file(manifest_partial, *manifest_text); !written) {
    return std::unexpected(
        fmt::format("write {}: {}", platform::path_text(manifest_partial), written.error()));
  }
  if (auto moved = move(archive_partial, archive_path); !moved)
    return std::unexpected(moved.error());
  if (auto moved = move(manifest_partial, manifest_path); !moved) {
    return std::unexpected(moved.error());
  }
  return packed;
}

}  // namespace morvane::bundle_tool
