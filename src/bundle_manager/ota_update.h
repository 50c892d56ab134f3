#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bundle_manager/active_bundle.h"
#include "bundle_manager/manifest.h"
#include "morvane/config.h"

namespace morvane::bundle_manager {

namespace progress {
struct Checking {
  bool operator==(const Checking&) const = default;
};
struct Downloading {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  bool operator==(const Downloading&) const = default;
};
struct Installing {
  bool operator==(const Installing&) const = default;
};
}  // namespace progress

// How far an update has come; the boot sequence shows each report on the launcher page.
using OtaProgress = std::variant<progress::Checking, progress::Downloading, progress::Installing>;
using ProgressCallback = std::function<void(const OtaProgress&)>;

// Where updates come from and whom to trust; the defaults are the build's own.
struct UpdateSettings {
  std::string manifest_url{config::kManifestUrl};
  std::string extra_ca_pem{config::kExtraCaPem};  // trusted beside the system roots
  std::string public_key_hex{config::kPublicKeyHex};
};

// Returns the bundle to run: the newly published one when it could be installed, else the
// installed one. Only without an installed bundle does a failure reach the caller.
std::expected<Bundle, std::string> ensure_bundle(std::string_view app_version,
                                                 const ProgressCallback& on_progress,
                                                 const UpdateSettings& settings = {});

// Downloads, verifies and installs the bundle `manifest` describes, and makes it the active
// one. Reports Downloading and Installing; a failure leaves the active pointer as it was.
std::expected<Bundle, std::string> install_manifest(const OtaManifest& manifest,
                                                    const ProgressCallback& on_progress,
                                                    const UpdateSettings& settings = {});

}  // namespace morvane::bundle_manager
