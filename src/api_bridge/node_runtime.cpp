/*
 * Chooses the Node.js executable that starts the engine and its PATH: locate_node looks beside the
 * running executable, node_for_spawn copies a node that lies in an application package out to the
 * data directory's runtime folder, and server_path puts node's folder first in PATH. The copy is
 * redone only when its size differs from the source, and it is written as node.partial and renamed
 * into place.
 */
#include "api_bridge/node_runtime.h"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "api_bridge/log_target.h"
#include "bundle_manager/active_bundle.h"
#include "platform/log.h"
#include "platform/os_error.h"
#include "platform/text.h"

namespace morvane::api_bridge {
namespace fs = std::filesystem;
namespace {

// 0755, applied with replace below, so the copy is executable whatever the process umask is.
constexpr auto kRuntimeMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;

// The last component of `path` when it is valid UTF-8; empty otherwise.
std::string last_component(const fs::path& path) {
  // A non-UTF-8 name becomes empty, which can never equal MacOS or Contents nor end in .app.
  std::string name = path.filename().native();
  if (!platform::is_valid_utf8(name)) return {};
  return name;
}

std::expected<fs::path, std::string> copy_out_of_package(const fs::path& node,
                                                         const fs::path& data_dir) {
  const auto fail = [](std::string_view step, const std::error_code& error) {
    return std::unexpected(std::string(step) + ": " + platform::os_error_text(error));
  };
  const fs::path runtime = data_dir / "runtime";
  const fs::path target = runtime / "node";
  // node.partial is overwritten if an interrupted run left one, and becomes node only once it is
  // complete and executable.
  const fs::path partial = runtime / "node.partial";

  std::error_code error;
  fs::create_directories(runtime, error);
  if (error) return fail("create runtime dir", error);

  std::error_code source_error;
  std::error_code target_error;
  // Size is the only freshness test: a failed stat of either file, such as no copy yet, leads to a
  // fresh copy, and an equal size reuses the copy even if its bytes differ.
  const auto source_size = fs::file_size(node, source_error);
  const auto target_size = fs::file_size(target, target_error);
  if (!source_error && !target_error && source_size == target_size) return target;

  // runtime/node only ever changes by the final rename, so a failure on the way leaves the
  // previous copy usable.
  fs::copy_file(node, partial, fs::copy_options::overwrite_existing, error);
  if (error) return fail("copy Node runtime", error);
  fs::permissions(partial, kRuntimeMode, fs::perm_options::replace, error);
  if (error) return fail("chmod Node runtime", error);
  fs::rename(partial, target, error);
  if (error) return fail("install Node runtime", error);

  log::info(kLogTarget, "copied bundled Node out of the app bundle \u2192 {}",
            platform::path_text(target));
  return target;
}

}  // namespace

fs::path locate_node() {
  std::error_code error;
  // If /proc/self/exe cannot be read, an empty path sends locate_node_beside straight to its
  // fallback.
  const fs::path own = fs::read_symlink("/proc/self/exe", error);
  return locate_node_beside(error ? fs::path() : own);
}

fs::path locate_node_beside(const fs::path& own_executable) {
  if (own_executable.has_parent_path()) {
    fs::path beside = own_executable.parent_path() / "node";
    std::error_code error;
    // Symlinks are followed and only a regular file counts, so a folder named node is skipped; an
    // error from the check counts as not found.
    if (fs::is_regular_file(beside, error)) return beside;
  }
  log::warn(kLogTarget, "bundled Node.js runtime not found; falling back to `node` on PATH");
  return "node";
}

bool is_inside_app_package(const fs::path& node) {
  // For /Applications/Morvane.app/Contents/MacOS/node, d1 is MacOS, d2 Contents and d3
  // Morvane.app; each must be non-empty, so a path with too few folders is rejected, and a bare
  // .app package name still passes.
  const fs::path d1 = node.parent_path();
  const fs::path d2 = d1.parent_path();
  const fs::path d3 = d2.parent_path();
  const std::string package = last_component(d3);
  return !d1.empty() && !d2.empty() && !d3.empty() && last_component(d1) == "MacOS" &&
         last_component(d2) == "Contents" && package.size() >= 4 && package.ends_with(".app");
}

std::expected<fs::path, std::string> node_for_spawn(const fs::path& node) {
  if (!is_inside_app_package(node)) return node;
  const auto data_dir = bundle_manager::morvane_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  return copy_out_of_package(node, *data_dir);
}

std::string server_path(const fs::path& node) {
  // Read on the boot thread only; nothing in the launcher changes its environment.
  const char* inherited = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
  // An unset or non-UTF-8 PATH becomes empty, so node's folder is then followed by a bare colon,
  // as in /data/runtime:.
  std::string path = inherited != nullptr && platform::is_valid_utf8(inherited) ? inherited : "";
  const fs::path dir = node.parent_path();
  // A bare name such as node has no folder, so the PATH passes through unchanged.
  if (dir.empty()) return path;
  return dir.native() + ":" + path;
}

}  // namespace morvane::api_bridge
