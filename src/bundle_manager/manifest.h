#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::bundle_manager {

// The record published at the manifest URL: which engine bundle is current, where its archive
// is, and the digest and signature that archive must carry.
struct OtaManifest {
  std::string version;
  std::optional<std::string> min_app_version{};  // `minAppVersion`; absent or null: none
  std::string url;
  std::string sha256;
  std::string signature;
  std::optional<std::uint64_t> size{};  // only a progress total and allocation hint

  // Members with other names are ignored; a missing required member, a wrong type, a repeated
  // member or trailing text is an error.
  static std::expected<OtaManifest, std::string> parse(std::string_view text);
  // Pretty JSON in member order; `minAppVersion` and `size` only when set. Fails only when a
  // text member is not valid UTF-8.
  std::expected<std::string, std::string> to_text() const;

  bool operator==(const OtaManifest&) const = default;
};

// The largest archive a launcher accepts; exactly this many bytes is allowed.
inline constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t{1} << 30;

// A bundle version names its install directory (`v` + version), so it must be one ordinary
// file name on every system: 1 to 64 bytes of ASCII letters, digits, `.`, `_`, `+` and `-`.
// The error is "invalid bundle version {}" with the version debug-quoted.
std::expected<void, std::string> check_bundle_version(std::string_view version);

// `text` in double quotes with `"`, `\` and control characters escaped (\n, \r, \t, \0, else
// \u{hex}), so that whatever a manifest holds shows unambiguously in one line of a message.
std::string debug_quoted(std::string_view text);

}  // namespace morvane::bundle_manager
