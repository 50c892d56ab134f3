#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "bundle_manager/manifest.h"

namespace morvane::bundle_tool {

struct PackOptions {
  std::filesystem::path dir;  // the engine: `server.js` at its top
  std::string version;
  std::string url;  // where the archive will be published
  std::filesystem::path key_file;
  std::optional<std::string> min_app_version{};
  std::filesystem::path out_dir;
};

struct Packed {
  std::filesystem::path archive;
  std::filesystem::path manifest_file;
  bundle_manager::OtaManifest manifest;
};

// Archives `dir` (Deflate, entries in byte order of their paths, directories as entries) and
// writes the archive and a signed `manifest.json` describing it into `out_dir`. Refuses what a
// launcher would refuse: no top-level `server.js`, an invalid version, an archive over the size
// limit, a URL that is not http(s). Symbolic links and special files are refused rather than
// skipped, so a bundle never silently lacks a file. Both files are written under temporary
// names and renamed into place at the end, the manifest last: a failure leaves nothing
// half-written, and a manifest never names an archive that is not there.
std::expected<Packed, std::string> pack(const PackOptions& options);

// "morvane-engine-{version}.zip"
std::string archive_name(std::string_view version);

}  // namespace morvane::bundle_tool
