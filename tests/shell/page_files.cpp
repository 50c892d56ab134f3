/*
 * Loads the test pages folder from the source tree as the tests' reference copy, keyed the same
 * way as the embedded asset table. Also turns bytes into a lowercase hex SHA-256, so served,
 * decoded and on-disk content can be compared.
 */
#include "page_files.h"

#include <openssl/evp.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace shell::testing {

std::map<std::string, std::string> page_files() {
  const std::filesystem::path root =
      std::filesystem::path(MORVANE_SOURCE_DIR) / "tests/shell/pages";
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files["/" + entry.path().lexically_relative(root).generic_string()] = {
        std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  return files;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string text;
  // Each digest byte gives two hex digits, high nibble first: 0xa5 becomes a5.
  for (unsigned int i = 0; i < size; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

}  // namespace shell::testing
