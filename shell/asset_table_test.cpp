/*
 * Tests AssetTable lookup and decompress against a three-entry table built during static
 * initialisation. Each text is compressed at the highest Brotli quality, and the entries are
 * listed in key order so the binary search in find holds. The lookup test checks exact keys only,
 * the decompress test checks round trips including an empty file, and the last test pairs valid or
 * invalid streams with wrong sizes.
 */
#include "shell/asset_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace shell {
namespace {

std::string brotli(std::string_view text) {
  // The buffer gets the encoder's worst-case bound plus slack. The encoder writes the real length
  // into `size`, which then trims the string.
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                    text.size(), reinterpret_cast<const std::uint8_t*>(text.data()),
                                    &size, reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

const std::string kIndex = "<!doctype html><title>x</title>";
const std::string kCss = "body { margin: 0 }";
// These strings must outlive kEntries, whose brotli fields are views into them.
const std::array<std::string, 3> kPacked = {brotli(""), brotli(kIndex), brotli(kCss)};
const std::array<Asset, 3> kEntries{{
    {"/empty.txt", "text/plain", kPacked[0], 0},
    {"/index.html", "text/html", kPacked[1], kIndex.size()},
    {"/styles/site.css", "text/css", kPacked[2], kCss.size()},
}};
const AssetTable kTable{kEntries};

TEST(AssetTable, FindsExactKeysOnly) {
  for (const auto& entry : kEntries) {
    const Asset* found = kTable.find(entry.key);
    ASSERT_NE(found, nullptr) << entry.key;
    EXPECT_EQ(found->mime_type, entry.mime_type);
  }
  // Each of these misses: a missing leading slash, a trailing slash, wrong case, a prefix, a
  // folder, the root, the empty key, and one past the last entry.
  for (const std::string_view key : {"index.html", "/index.htm", "/index.html/", "/INDEX.HTML",
                                     "/styles", "/styles/", "/", "", "/zzz"}) {
    EXPECT_EQ(kTable.find(key), nullptr) << key;
  }
  // A default-constructed table has no entries, so it finds nothing.
  EXPECT_EQ(AssetTable().find("/index.html"), nullptr);
}

TEST(AssetTable, DecompressesToTheOriginalBytes) {
  EXPECT_EQ(decompress(*kTable.find("/index.html")), kIndex);
  EXPECT_EQ(decompress(*kTable.find("/styles/site.css")), kCss);
  // An empty file still has a valid stream, and it decodes to "".
  EXPECT_EQ(decompress(*kTable.find("/empty.txt")), "");
}

TEST(AssetTable, RejectsStreamsThatDoNotMatchTheirRecord) {
  const std::string truncated = kPacked[1].substr(0, kPacked[1].size() / 2);
  // Each record contradicts its stream: half a stream, a stream one byte longer than recorded, one
  // byte shorter, and bytes that are not Brotli at all. All must fail with the same message naming
  // the key.
  const std::vector<Asset> bad = {
      {"/short", "text/html", truncated, kIndex.size()},
      {"/longer", "text/html", kPacked[1], kIndex.size() - 1},
      {"/shorter", "text/html", kPacked[1], kIndex.size() + 1},
      {"/garbage", "text/html", "not brotli at all", 5},
  };
  for (const auto& asset : bad) {
    const auto bytes = decompress(asset);
    ASSERT_FALSE(bytes) << asset.key;
    EXPECT_EQ(bytes.error(), "corrupt embedded asset " + std::string(asset.key));
  }
}

}  // namespace
}  // namespace shell
