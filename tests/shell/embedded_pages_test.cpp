// The asset tool and its CMake function, end to end: the test pages folder compiled into a table.

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "page_files.h"
#include "shell_test_pages.h"

namespace shell {
namespace {

// Compresses at maximum quality with the default window in generic mode. The buffer uses Brotli's
// worst-case size bound, and size goes in as capacity and comes out as the encoded length.
std::string brotli_best(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                        bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// Both key lists are sorted: page_files() returns a std::map and the table lists entries in key
// order. Equality therefore means the same set of files.
TEST(EmbeddedPages, HoldEveryFileOfTheFolderAndNothingElse) {
  const auto files = testing::page_files();
  std::vector<std::string> embedded;
  for (const auto& asset : shell_test_pages().entries()) embedded.emplace_back(asset.key);
  std::vector<std::string> on_disk;
  for (const auto& [key, bytes] : files) on_disk.push_back(key);
  EXPECT_EQ(embedded, on_disk);  // both sorted by key
}

// Re-encoding must give identical bytes, which pins the tool to the same Brotli settings; decoding
// must also give back the source bytes.
TEST(EmbeddedPages, StoreBestQualityBrotliThatDecodesToTheSourceBytes) {
  for (const auto& [key, bytes] : testing::page_files()) {
    const Asset* asset = shell_test_pages().find(key);
    ASSERT_NE(asset, nullptr) << key;
    EXPECT_EQ(asset->brotli, brotli_best(bytes)) << key;
    EXPECT_EQ(asset->size, bytes.size()) << key;
    const auto decoded = decompress(*asset);
    ASSERT_TRUE(decoded) << key;
    EXPECT_EQ(testing::sha256_hex(*decoded), testing::sha256_hex(bytes)) << key;
  }
}

// The type follows the extension, including for an empty file and a name with spaces and non-ASCII
// bytes.
TEST(EmbeddedPages, CarryTheMimeTypeOfTheirExtension) {
  const std::vector<std::pair<const char*, std::string_view>> cases = {
      {"/index.html", "text/html"},      {"/harness.js", "text/javascript"},
      {"/styles/site.css", "text/css"},  {"/data/blob.bin", "application/octet-stream"},
      {"/data/empty.txt", "text/plain"}, {"/data/snow \xE2\x98\x83 man.txt", "text/plain"},
  };
  for (const auto& [key, type] : cases) {
    const Asset* asset = shell_test_pages().find(key);
    ASSERT_NE(asset, nullptr) << key;
    EXPECT_EQ(asset->mime_type, type) << key;
  }
}

}  // namespace
}  // namespace shell
