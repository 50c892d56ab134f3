/*
 * Finds embedded assets by exact key with a binary search and inflates their Brotli bytes into a
 * buffer of the recorded size.
 */
#include "shell/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>

namespace shell {

const Asset* AssetTable::find(std::string_view key) const {
  // The binary search relies on entries being sorted by key. lower_bound returns the first key not
  // less than the one sought, so the equality test rejects near misses such as "/index.htm".
  const auto found = std::ranges::lower_bound(entries_, key, {}, &Asset::key);
  if (found == entries_.end() || found->key != key) return nullptr;
  return &*found;
}

std::expected<std::string, std::string> decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  std::size_t decoded = out.size();
  // A buffer of exactly the recorded size: a stream that decodes to more fails here.
  const auto result = BrotliDecoderDecompress(
      asset.brotli.size(), reinterpret_cast<const std::uint8_t*>(asset.brotli.data()), &decoded,
      reinterpret_cast<std::uint8_t*>(out.data()));
  // The size comparison catches a stream that decodes to fewer bytes than recorded.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    return std::unexpected("corrupt embedded asset " + std::string(asset.key));
  }
  return out;
}

}  // namespace shell
