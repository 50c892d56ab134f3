/*
 * Maps a file's extension to a MIME type. The ASCII letters of the extension are lowered, then a
 * fixed table of lowercase extensions is searched linearly. Anything not found falls back to
 * application/octet-stream.
 */
#include "shell/tools/mime_type.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace shell::tools {
namespace {

// Keys include the leading dot, as path::extension() returns them, and are compared only after
// lowercasing.
constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kTypes{{
    {".avif", "image/avif"},       {".css", "text/css"},         {".gif", "image/gif"},
    {".htm", "text/html"},         {".html", "text/html"},       {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},       {".jpg", "image/jpeg"},       {".js", "text/javascript"},
    {".json", "application/json"}, {".map", "application/json"}, {".mjs", "text/javascript"},
    {".mp3", "audio/mpeg"},        {".mp4", "video/mp4"},        {".otf", "font/otf"},
    {".pdf", "application/pdf"},   {".png", "image/png"},        {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},          {".txt", "text/plain"},       {".wasm", "application/wasm"},
    {".wav", "audio/wav"},         {".webm", "video/webm"},      {".webp", "image/webp"},
    {".woff", "font/woff"},        {".woff2", "font/woff2"},     {".xml", "application/xml"},
}};

}  // namespace

std::string_view mime_type_for(const std::filesystem::path& file) {
  // extension() keeps only the last suffix, so archive.tar.gz looks up ".gz". A name that starts
  // with a dot, such as .hidden, has an empty extension and matches nothing.
  std::string extension = file.extension().string();
  std::ranges::transform(extension, extension.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  const auto found = std::ranges::find(kTypes, std::string_view(extension),
                                       &std::pair<std::string_view, std::string_view>::first);
  return found == kTypes.end() ? "application/octet-stream" : found->second;
}

}  // namespace shell::tools
