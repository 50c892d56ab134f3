#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace morvane::testing {

enum class ZipMethod { Store, Deflate, Bzip2 };

// Builds a ZIP archive in memory, entries in the order they are added. Names are taken as
// given, hostile ones included ("../x", "/tmp/x", "a\\"); a name may appear only once.
class ZipBuilder {
 public:
  ZipBuilder& file(std::string name, std::string content, ZipMethod method = ZipMethod::Deflate,
                   std::uint32_t unix_mode = 0100644);
  // `name` should end with '/', the mark of a directory entry.
  ZipBuilder& directory(std::string name);
  ZipBuilder& symlink(std::string name, std::string target);
  ZipBuilder& encrypted_file(std::string name, std::string content, std::string password);

  // The archive's bytes. Throws std::runtime_error when the ZIP library refuses an entry.
  std::string build() const;

 private:
  struct Entry {
    std::string name;
    std::string content;
    ZipMethod method = ZipMethod::Deflate;
    std::uint32_t unix_mode = 0100644;
    std::string password;  // empty: not encrypted
  };
  std::vector<Entry> entries_;
};

}  // namespace morvane::testing
