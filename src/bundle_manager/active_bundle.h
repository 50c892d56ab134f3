#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::bundle_manager {

inline constexpr std::string_view kLogTarget = "morvane_desktop_lib::bundle_manager";

// An installed engine bundle: `server.js` directly inside `path` is the engine's entry file.
struct Bundle {
  std::string version;
  std::filesystem::path path;

  bool operator==(const Bundle&) const = default;
};

// The content of `active.json`: which installed bundle the launcher runs.
struct ActivePointer {
  std::string version;
  std::string path;

  // Both members required, others ignored; repeated members, wrong types and trailing text
  // make the file unusable.
  static std::expected<ActivePointer, std::string> parse(std::string_view text);
  // Pretty JSON, `version` then `path`, two-space indent, one trailing line feed.
  std::expected<std::string, std::string> to_text() const;

  bool operator==(const ActivePointer&) const = default;
};

// The per-user data directory; creates nothing.
std::expected<std::filesystem::path, std::string> morvane_data_dir();

// `bundles` inside the data directory, created with its parents when missing.
std::expected<std::filesystem::path, std::string> bundles_root();

// The bundle `active.json` names, when it names one whose `server.js` is a regular file. Never
// fails: anything unusable reads as no bundle.
std::optional<Bundle> active_bundle();

// Points `active.json` at `bundle_dir`. Readers on other threads or processes, and the file
// after a crash, see the previous pointer or the new one, never a partial file.
std::expected<void, std::string> write_active(std::string_view version,
                                              const std::filesystem::path& bundle_dir);

}  // namespace morvane::bundle_manager
