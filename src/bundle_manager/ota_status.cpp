#include "bundle_manager/ota_status.h"

#include "bundle_manager/active_bundle.h"
#include "platform/text.h"

namespace morvane::bundle_manager {

nlohmann::json ota_status(std::string_view manifest_url) {
  // nlohmann::json keeps object members sorted by name, which is the order the page expects.
  nlohmann::json status = {
      {"activePath", nullptr}, {"activeVersion", nullptr}, {"manifestUrl", manifest_url}};
  if (const auto bundle = active_bundle()) {
    status["activePath"] = platform::path_text(bundle->path);
    status["activeVersion"] = bundle->version;
  }
  return status;
}

}  // namespace morvane::bundle_manager
