/*
 * Plays the publisher's side of the update tests. An Ed25519 key pair signs raw archive bytes, and
 * engine_files and engine_archive give a small engine bundle and its ZIP. A manifest carries the
 * archive's SHA-256 and signature, and a hand-made install writes files under the bundles root and
 * marks them active. NoProxies clears the proxy variables for its lifetime. files_below reads a
 * tree back into the same name-to-content map that engine_files returns, so installs compare
 * directly.
 */
#include "publisher.h"

#include <stdexcept>

#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace morvane::testing {
namespace {

// Views the text's characters as bytes without copying; the view is valid only while text is.
std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

}  // namespace

NoProxies::NoProxies() {
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    // A ScopedEnv with no value unsets its variable; both lowercase and uppercase spellings are
    // covered.
    unset_.emplace_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
}

SigningKey::SigningKey() {
  const auto pair = crypto::generate_key();
  if (!pair) throw std::runtime_error("key generation: " + pair.error());
  private_key_ = pair->private_key;
  // The public key is kept as hex, the form UpdateSettings takes.
  public_key_hex_ = crypto::hex_encode(pair->public_key);
}

std::string SigningKey::sign_hex(std::string_view message) const {
  const auto signature = crypto::sign(bytes_of(message), private_key_);
  if (!signature) throw std::runtime_error("signing: " + signature.error());
  return crypto::hex_encode(*signature);
}

std::map<std::string, std::string> engine_files(std::string_view version) {
  return {
      {"server.js", "// engine " + std::string(version) + "\nrequire('./lib/routes.js');\n"},
      {"lib/routes.js", "module.exports = { version: '" + std::string(version) + "' };\n"},
  };
}

std::string engine_archive(std::string_view version) {
  ZipBuilder zip;
  zip.directory("lib/");
  // The lib/ directory entry comes first, then the files in map order, lib/routes.js before
  // server.js.
  for (const auto& [name, content] : engine_files(version)) zip.file(name, content);
  return zip.build();
}

bundle_manager::OtaManifest signed_manifest(std::string version, std::string url,
                                            std::string_view archive, const SigningKey& key) {
  // The signature covers the archive bytes, not the manifest text, so editing other manifest
  // fields leaves it valid.
  return {.version = std::move(version),
          .url = std::move(url),
          .sha256 = crypto::sha256_hex(archive),
          .signature = key.sign_hex(archive)};
}

std::map<std::string, std::string> files_below(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      // Keys are relative paths with forward slashes, e.g. "lib/routes.js", matching the keys of
      // engine_files.
      files[entry.path().lexically_relative(dir).generic_string()] = read_file(entry.path());
    }
  }
  return files;
}

bundle_manager::Bundle install_by_hand(std::string_view version) {
  const auto root = bundle_manager::bundles_root();
  if (!root) throw std::runtime_error(root.error());
  // Installs into "v" plus the version, e.g. v1.0.0, then write_active points the launcher at it.
  const auto dir = *root / ("v" + std::string(version));
  for (const auto& [name, content] : engine_files(version)) write_file(dir / name, content);
  if (auto written = bundle_manager::write_active(version, dir); !written) {
    throw std::runtime_error(written.error());
  }
  return {.version = std::string(version), .path = dir};
}

bundle_manager::ProgressCallback ProgressLog::callback() {
  // The callback captures this, so the ProgressLog must outlive it; reports and times grow
  // together, so times()[i] is when reports()[i] arrived.
  return [this](const bundle_manager::OtaProgress& report) {
    reports_.push_back(report);
    times_.push_back(std::chrono::steady_clock::now());
  };
}

}  // namespace morvane::testing
