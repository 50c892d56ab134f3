#include "bundle_manager/active_bundle.h"

#include "morvane/config.h"
#include "platform/user_dirs.h"

namespace morvane::bundle_manager {

std::expected<std::filesystem::path, std::string> morvane_data_dir() {
  const auto base = platform::user_data_dir();
  if (!base) return std::unexpected("Could not resolve app data directory");
  return *base / config::kAppIdentifier;
}

}  // namespace morvane::bundle_manager
