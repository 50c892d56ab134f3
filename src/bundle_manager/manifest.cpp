/*
 * Reads and writes the manifest JSON and validates bundle version strings. parse takes a
 * platform::JsonRecord, which rejects malformed text. It then copies members into an OtaManifest
 * in a fixed order through take, stopping at the first failure so the error names that member.
 * to_text rebuilds the text with ordered_json so members come out in declaration order.
 * check_bundle_version uses debug_quoted to show a rejected version on one line.
 */
#include "bundle_manager/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/strict_json.h"

namespace morvane::bundle_manager {
namespace {

constexpr std::size_t kMaxVersionBytes = 64;

// Only ASCII ranges are listed, so any byte above 0x7F, whether char is signed or not, is refused.
bool is_version_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '+' || c == '-';
}

// Reads one member into `field`; the first error wins.
template <typename T>
bool take(const std::expected<T, std::string>& member, T& field, std::string& error) {
  if (!member) {
    error = member.error();
    return false;
  }
  field = *member;
  return true;
}

}  // namespace

std::expected<OtaManifest, std::string> OtaManifest::parse(std::string_view text) {
  const auto record = platform::JsonRecord::parse(text);
  if (!record) return std::unexpected(record.error());
  OtaManifest manifest;
  std::string error;
  // && short-circuits: once a take fails, later members are not read and `error` keeps the first
  // message.
  const bool complete =
      take(record->required<std::string>("version"), manifest.version, error) &&
      take(record->optional<std::string>("minAppVersion"), manifest.min_app_version, error) &&
      take(record->required<std::string>("url"), manifest.url, error) &&
      take(record->required<std::string>("sha256"), manifest.sha256, error) &&
      take(record->required<std::string>("signature"), manifest.signature, error) &&
      take(record->optional<std::uint64_t>("size"), manifest.size, error);
  if (!complete) return std::unexpected(std::move(error));
  return manifest;
}

std::expected<std::string, std::string> OtaManifest::to_text() const {
  try {
    // ordered_json keeps insertion order, so members are written in the order assigned below.
    nlohmann::ordered_json json;
    json["version"] = version;
    if (min_app_version) json["minAppVersion"] = *min_app_version;
    json["url"] = url;
    json["sha256"] = sha256;
    json["signature"] = signature;
    if (size) json["size"] = *size;
    // dump(2) indents by two spaces and throws on invalid UTF-8 in a string; the catch turns that
    // into the error value.
    return json.dump(2) + "\n";
  } catch (const nlohmann::json::exception& failure) {
    return std::unexpected(failure.what());
  }
}

std::expected<void, std::string> check_bundle_version(std::string_view version) {
  // A 64-byte version passes and 65 bytes fail; an empty one fails before any character is
  // checked.
  if (version.empty() || version.size() > kMaxVersionBytes ||
      !std::ranges::all_of(version, is_version_character)) {
    return std::unexpected("invalid bundle version " + debug_quoted(version));
  }
  return {};
}

std::string debug_quoted(std::string_view text) {
  std::string quoted = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Each escape case uses continue to skip the appending below, so the raw byte is not added as
    // well.
    switch (byte) {
      case '"':
        quoted += "\\\"";
        continue;
      case '\\':
        quoted += "\\\\";
        continue;
      case '\n':
        quoted += "\\n";
        continue;
      case '\r':
        quoted += "\\r";
        continue;
      case '\t':
        quoted += "\\t";
        continue;
      case '\0':
        quoted += "\\0";
        continue;
      default:
        break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      quoted += fmt::format("\\u{{{:x}}}", byte);
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, the C1 controls, in their two-byte UTF-8 form.
      quoted += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
    } else {
      // Other bytes, including any UTF-8 sequence other than the C1 form, are copied unchanged.
      quoted += text[i];
    }
  }
  quoted += '"';
  return quoted;
}

}  // namespace morvane::bundle_manager
