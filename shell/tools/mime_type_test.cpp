/*
 * Checks mime_type_for against a table of file names covering case folding, alias extensions and
 * the fallback.
 */
#include "shell/tools/mime_type.h"

#include <gtest/gtest.h>

#include <vector>

namespace shell::tools {
namespace {

TEST(MimeType, FollowsTheExtension) {
  // The fallback rows show that only the final extension counts, that a dot-file has no extension,
  // and that an extension on a directory is ignored for an extensionless file inside it.
  const std::vector<std::pair<const char*, std::string_view>> cases = {
      {"index.html", "text/html"},
      {"INDEX.HTML", "text/html"},
      {"old.htm", "text/html"},
      {"app.js", "text/javascript"},
      {"module.mjs", "text/javascript"},
      {"styles/site.css", "text/css"},
      {"icon.png", "image/png"},
      {"photo.JPG", "image/jpeg"},
      {"logo.svg", "image/svg+xml"},
      {"data.json", "application/json"},
      {"engine.wasm", "application/wasm"},
      {"font.woff2", "font/woff2"},
      {"notes.txt", "text/plain"},
      {"archive.tar.gz", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
      {".hidden", "application/octet-stream"},
      {"dir.html/file", "application/octet-stream"},
  };
  for (const auto& [file, type] : cases) EXPECT_EQ(mime_type_for(file), type) << file;
}

}  // namespace
}  // namespace shell::tools
