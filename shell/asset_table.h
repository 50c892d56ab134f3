#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace shell {

// One embedded file: its key is its path below the embedded folder with a leading "/", its
// bytes are one Brotli stream that decodes to `size` bytes.
struct Asset {
  std::string_view key;
  std::string_view mime_type;
  std::string_view brotli;
  std::size_t size = 0;
};

// A read-only view of embedded files, looked up by exact key. The entries must be sorted by
// key (the asset tool emits them so); the table does not own them.
class AssetTable {
 public:
  constexpr AssetTable() = default;
  constexpr explicit AssetTable(std::span<const Asset> sorted_entries) : entries_(sorted_entries) {}

  const Asset* find(std::string_view key) const;
  std::span<const Asset> entries() const { return entries_; }

 private:
  std::span<const Asset> entries_;
};

// The file's original bytes.
std::expected<std::string, std::string> decompress(const Asset& asset);

}  // namespace shell
