#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bundle_manager/active_bundle.h"
#include "bundle_manager/manifest.h"
#include "bundle_manager/ota_update.h"
#include "crypto/ed25519.h"
#include "support/temp_dir.h"

// What a bundle publisher does, for the update tests: engine archives, signed manifests, and
// the installs an earlier launcher run would have left.
namespace morvane::testing {

// Proxies named by the environment are honoured by the update; none may stand between a test
// and its loopback server. Unset until scope exit.
class NoProxies {
 public:
  NoProxies();

 private:
  std::vector<std::unique_ptr<ScopedEnv>> unset_;
};

class SigningKey {
 public:
  SigningKey();
  const std::string& public_key_hex() const { return public_key_hex_; }
  std::string sign_hex(std::string_view message) const;

 private:
  crypto::PrivateKey private_key_{};
  std::string public_key_hex_;
};

// The files of a small engine bundle: `server.js` naming its version, and a nested module.
std::map<std::string, std::string> engine_files(std::string_view version);
// Those files as a ZIP archive, with a directory entry for the nested folder.
std::string engine_archive(std::string_view version);

// A manifest that describes `archive` honestly: its digest, its signature by `key`, no size.
bundle_manager::OtaManifest signed_manifest(std::string version, std::string url,
                                            std::string_view archive, const SigningKey& key);

// Every regular file below `dir`, by path relative to it.
std::map<std::string, std::string> files_below(const std::filesystem::path& dir);

// An installed, active bundle, as a successful earlier update leaves it.
bundle_manager::Bundle install_by_hand(std::string_view version);

// The reports of one update, with the moment each arrived.
class ProgressLog {
 public:
  bundle_manager::ProgressCallback callback();
  const std::vector<bundle_manager::OtaProgress>& reports() const { return reports_; }
  const std::vector<std::chrono::steady_clock::time_point>& times() const { return times_; }

 private:
  std::vector<bundle_manager::OtaProgress> reports_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

}  // namespace morvane::testing
