/*
 * Deletes stale bundle directories directly under the bundles root. prune_inactive first reduces
 * the running bundle's path to its last name with last_name. It then walks the root's entries once
 * and removes each directory named "staging" or starting with a lowercase v, unless its name
 * matches that last name byte for byte.
 */
#include "bundle_manager/prune.h"

#include <optional>

#include "platform/log.h"
#include "platform/os_error.h"
#include "platform/text.h"

namespace morvane::bundle_manager {
namespace {

namespace fs = std::filesystem;

// The last named component, read the way users write paths: "bundles/v1.4.0/" and
// "bundles/v1.4.0/." both end in v1.4.0, a path ending in ".." or a bare root in none.
std::optional<fs::path> last_name(const fs::path& path) {
  std::optional<fs::path> name;
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    name = part;
  }
  // Only a final ".." discards the name; an earlier one is overwritten by later parts, so
  // "a/../v1" still yields v1.
  if (name && *name == "..") return std::nullopt;
  return name;
}

bool is_prunable_name(const fs::path& name) {
  const auto text = platform::path_text(name);
  return !text.empty() && (text.starts_with('v') || text == "staging");
}

}  // namespace

void prune_inactive(const Bundle& running) {
  const auto root = bundles_root();
  if (!root) return;
  std::error_code error;
  fs::directory_iterator entries(*root, error);
  if (error) return;
  const auto kept = last_name(running.path);

  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    const auto& path = entries->path();
    const auto name = path.filename();
    // Comparing native strings lets names that are not valid UTF-8 still match.
    if (kept && name.native() == kept->native()) continue;
    if (!is_prunable_name(name)) continue;
    std::error_code status_error;
    // is_directory follows links, so a link to a directory is removed; remove_all then takes the
    // link itself and leaves its target alone.
    if (!fs::is_directory(path, status_error)) continue;
    std::error_code removal_error;
    fs::remove_all(path, removal_error);
    if (removal_error) {
      log::warn(kLogTarget, "prune {}: {}", platform::path_text(path),
                platform::os_error_text(removal_error));
    } else {
      log::info(kLogTarget, "pruned old bundle {}", platform::path_text(path));
    }
  }
}

}  // namespace morvane::bundle_manager
