/*
 * Turns recorded entries into ZIP bytes through libzip. The adders only append Entry records.
 * build() opens an archive over an empty in-memory buffer source and adds each entry as a buffer
 * source that points at the entry's own strings. It then sets the entry's method, Unix mode and
 * optional AES-256 password, closes the archive and reads the finished buffer back. Any libzip
 * error discards the archive and throws std::runtime_error naming the step.
 */
#include "support/zip_builder.h"

#include <zip.h>

#include <memory>
#include <stdexcept>

namespace morvane::testing {
namespace {

// Deleter that frees the target buffer source when build() returns or throws; zip_source_keep
// raises its reference count so the archive's release on close leaves it alive for reading.
struct FreeSource {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using SourcePtr = std::unique_ptr<zip_source_t, FreeSource>;

// Maps the enum to libzip's compression ids; the return after the switch covers values outside the
// three enumerators.
std::int32_t method_code(ZipMethod method) {
  switch (method) {
    case ZipMethod::Store:
      return ZIP_CM_STORE;
    case ZipMethod::Deflate:
      return ZIP_CM_DEFLATE;
    case ZipMethod::Bzip2:
      return ZIP_CM_BZIP2;
  }
  return ZIP_CM_DEFLATE;
}

// The message is built before zip_discard, because the error text belongs to the archive that
// zip_discard frees.
[[noreturn]] void fail(std::string_view step, zip_t* archive) {
  std::string message = std::string(step) + ": " + zip_strerror(archive);
  zip_discard(archive);
  throw std::runtime_error(message);
}

// Reads the whole closed buffer: stat gives its size, that size fixes the string's length, and one
// read must return exactly that many bytes.
std::string read_all(zip_source_t* source) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_source_stat(source, &stat) != 0 || zip_source_open(source) != 0) {
    throw std::runtime_error("zip builder: cannot read the built archive");
  }
  std::string bytes(stat.size, '\0');
  const zip_int64_t read = zip_source_read(source, bytes.data(), bytes.size());
  zip_source_close(source);
  if (read != static_cast<zip_int64_t>(bytes.size())) {
    throw std::runtime_error("zip builder: short read of the built archive");
  }
  return bytes;
}

}  // namespace

ZipBuilder& ZipBuilder::file(std::string name, std::string content, ZipMethod method,
                             std::uint32_t unix_mode) {
  // The empty password marks the entry as unencrypted.
  entries_.push_back({std::move(name), std::move(content), method, unix_mode, {}});
  return *this;
}

ZipBuilder& ZipBuilder::directory(std::string name) {
  // Directory and symlink entries are stored uncompressed; the mode's type bits mark a directory
  // here and a symbolic link in symlink(), whose content is the link target.
  entries_.push_back({std::move(name), {}, ZipMethod::Store, 040755, {}});
  return *this;
}

ZipBuilder& ZipBuilder::symlink(std::string name, std::string target) {
  entries_.push_back({std::move(name), std::move(target), ZipMethod::Store, 0120777, {}});
  return *this;
}

ZipBuilder& ZipBuilder::encrypted_file(std::string name, std::string content,
                                       std::string password) {
  entries_.push_back(
      {std::move(name), std::move(content), ZipMethod::Deflate, 0100644, std::move(password)});
  return *this;
}

std::string ZipBuilder::build() const {
  // The ZIP library writes nothing at all for an archive without entries; the format's empty
  // archive is a lone end-of-central-directory record.
  if (entries_.empty()) return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  zip_error_t error;
  zip_error_init(&error);
  SourcePtr target(zip_source_buffer_create(nullptr, 0, 0, &error));
  zip_t* archive = target ? zip_open_from_source(target.get(), ZIP_TRUNCATE, &error) : nullptr;
  if (archive == nullptr) {
    std::string message = std::string("zip builder: ") + zip_error_strerror(&error);
    zip_error_fini(&error);
    throw std::runtime_error(message);
  }
  zip_error_fini(&error);
  // The archive owns the target from here on; keep it alive after zip_close to read it back.
  zip_source_keep(target.get());

  for (const auto& entry : entries_) {
    // The last argument 0 keeps libzip from freeing the data: it points into entries_, which stays
    // unchanged until zip_close reads it.
    zip_source_t* data = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    if (data == nullptr) fail("zip builder: source", archive);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // zip_file_add takes ownership of the source only on success, so a refused source is freed
      // here before failing.
      zip_source_free(data);
      fail("zip builder: add " + entry.name, archive);
    }
    const auto at = static_cast<zip_uint64_t>(index);
    // The Unix mode goes into the upper 16 bits of the external attributes, e.g. 0100644 << 16;
    // encryption is set only for entries that carry a password.
    if (zip_set_file_compression(archive, at, method_code(entry.method), 0) != 0 ||
        zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, entry.unix_mode << 16) !=
            0 ||
        (!entry.password.empty() &&
         zip_file_set_encryption(archive, at, ZIP_EM_AES_256, entry.password.c_str()) != 0)) {
      fail("zip builder: set up " + entry.name, archive);
    }
  }
  // zip_close writes every entry into target; if it fails the archive is still open, so fail()
  // discards it.
  if (zip_close(archive) != 0) fail("zip builder: close", archive);
  return read_all(target.get());
}

}  // namespace morvane::testing
