#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "morvane/config.h"

namespace morvane::bundle_manager {

// {"activePath", "activeVersion", "manifestUrl"}: where updates come from and which bundle is
// active; both active members are null when no usable bundle is active. Only reads.
nlohmann::json ota_status(std::string_view manifest_url = config::kManifestUrl);

}  // namespace morvane::bundle_manager
