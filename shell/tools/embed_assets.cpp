// Build-time tool: compresses every file below a folder with Brotli and writes a C++ source
// and header that expose them as one shell::AssetTable.
//
//   shell_embed_assets_tool <folder> <out.cpp> <out.h> <function name>

#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "shell/tools/mime_type.h"

namespace fs = std::filesystem;

namespace {

struct File {
  std::string key;
  fs::path path;
};

std::vector<File> collect(const fs::path& root) {
  std::vector<File> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    // Built by appending: GCC 12 warns wrongly about `"/" + string` in optimised builds.
    std::string key = "/";
    key += entry.path().lexically_relative(root).generic_string();
    files.push_back({std::move(key), entry.path()});
  }
  std::ranges::sort(files, {}, &File::key);
  return files;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string compress(const std::string& bytes, const fs::path& path) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  const BROTLI_BOOL compressed =
      BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                            bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                            &size, reinterpret_cast<std::uint8_t*>(out.data()));
  if (compressed == BROTLI_FALSE) {
    throw std::runtime_error("cannot compress " + path.string());
  }
  out.resize(size);
  return out;
}

// A C++ string literal of any bytes. Octal escapes are at most three digits long, so unlike
// hexadecimal ones they never swallow the character after them.
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  std::size_t line = 0;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= '0' && byte <= '9') || byte == '/' || byte == '.' || byte == '_' ||
                       byte == '-' || byte == ' ';
    if (plain) {
      out += c;
    } else {
      std::array<char, 5> escaped{};
      std::snprintf(escaped.data(), escaped.size(), "\\%03o", byte);
      out += escaped.data();
    }
    if (++line == 96) {
      out += "\"\n    \"";
      line = 0;
    }
  }
  return out + "\"";
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

void emit(const fs::path& root, const fs::path& source, const fs::path& header,
          const std::string& function) {
  const auto files = collect(root);
  std::ostringstream data;
  std::ostringstream table;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto bytes = read_bytes(files[i].path);
    const auto packed = compress(bytes, files[i].path);
    data << "constexpr char kData" << i << "[] =\n    " << literal(packed) << ";\n";
    table << "    {" << literal(files[i].key) << ", \""
          << shell::tools::mime_type_for(files[i].path) << "\", {kData" << i << ", "
          << packed.size() << "}, " << bytes.size() << "},\n";
  }
  write_text(header,
             "#pragma once\n\n#include \"shell/asset_table.h\"\n\nconst shell::AssetTable& " +
                 function + "();\n");
  write_text(source, "// Generated from " + root.generic_string() + "; do not edit.\n#include \"" +
                         header.filename().string() + "\"\n\n#include <array>\n\nnamespace {\n\n" +
                         data.str() + "\nconstexpr std::array<shell::Asset, " +
                         std::to_string(files.size()) + "> kAssets{{\n" + table.str() +
                         "}};\n\n}  // namespace\n\n" + "const shell::AssetTable& " + function +
                         "() {\n  static constexpr shell::AssetTable kTable{kAssets};\n" +
                         "  return kTable;\n}\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <folder> <out.cpp> <out.h> <function name>\n", argv[0]);
    return 2;
  }
  try {
    emit(argv[1], argv[2], argv[3], argv[4]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
    return 1;
  }
  return 0;
}
