#pragma once

#include "bundle_manager/active_bundle.h"

namespace morvane::bundle_manager {

// Removes every bundle directory (a name starting with `v`) and the `staging` directory from
// the bundles root, except the one named like `running`'s directory. Best effort: failures are
// logged and skipped, never reported.
void prune_inactive(const Bundle& running);

}  // namespace morvane::bundle_manager
