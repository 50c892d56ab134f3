#include "api_bridge/server.h"
#include "bundle_manager/ota_update.h"
#include "bundle_manager/prune.h"
#include "startup/boot.h"

namespace morvane::startup {

// Kept apart from the boot itself so that tests, which bring their own steps, link without the
// network, the disk and the engine.
BootSteps real_boot_steps() {
  return {
      .ensure_bundle =
          [](std::string_view app_version, const bundle_manager::ProgressCallback& on_progress) {
            return bundle_manager::ensure_bundle(app_version, on_progress);
          },
      .start_server =
          [](const bundle_manager::Bundle& bundle) { return api_bridge::start(bundle); },
      .prune_inactive =
          [](const bundle_manager::Bundle& bundle) { bundle_manager::prune_inactive(bundle); },
  };
}

}  // namespace morvane::startup
