#include "bundle_manager/ota_update.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "bundle_manager/extract_zip.h"
#include "bundle_manager/version.h"
#include "crypto/verify_bundle.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/os_error.h"

namespace morvane::bundle_manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Short, so that an offline start falls back to the installed bundle without a noticeable wait.
constexpr auto kManifestTimeout = 2500ms;
constexpr auto kArchiveConnectTimeout = 15s;
constexpr auto kArchiveTimeout = 1800s;
// Reports go to the window; on a fast connection one per chunk would flood it.
constexpr auto kReportSpacing = 100ms;
constexpr std::string_view kEntryFile = "server.js";
constexpr std::string_view kStagingDir = "staging";

bool is_success(long status) { return status >= 200 && status <= 299; }

void notify(const ProgressCallback& on_progress, const OtaProgress& report) {
  if (on_progress) on_progress(report);
}

std::expected<OtaManifest, std::string> fetch_manifest(const UpdateSettings& settings) {
  // Every hop https: the manifest decides what the launcher runs.
  auto client = platform::HttpClient::create({.total_timeout = kManifestTimeout,
                                              .protocols = "https",
                                              .redirect_protocols = "https",
                                              .extra_ca_pem = settings.extra_ca_pem});
  if (!client) return std::unexpected(client.error());

  std::optional<std::string> refusal;
  bool head_seen = false;
  std::string body;
  const auto response = client->get_streaming(
      settings.manifest_url,
      [&](const platform::HttpResponse& head) -> std::optional<std::string> {
        head_seen = true;
        if (!is_success(head.status)) refusal = "manifest HTTP " + head.status_text;
        return refusal;
      },
      [&](std::string_view chunk) -> std::optional<std::string> {
        body.append(chunk);
        return std::nullopt;
      });
  if (!response) {
    if (refusal) return std::unexpected(*refusal);
    return std::unexpected((head_seen ? "manifest parse failed: " : "manifest fetch failed: ") +
                           response.error());
  }
  auto manifest = OtaManifest::parse(body);
  if (!manifest) return std::unexpected("manifest parse failed: " + manifest.error());
  return manifest;
}

// Grows like a vector but never past the size limit, so a download that runs up to the limit
// holds at most the limit in memory.
void make_room(std::string& archive, std::size_t more) {
  const std::size_t needed = archive.size() + more;
  if (needed <= archive.capacity()) return;
  archive.reserve(
      std::min<std::size_t>(std::max(archive.capacity() * 2, needed), kMaxArchiveBytes));
}

// The whole archive in memory. The client hands the body over in pieces of at most 256 KiB
// from its one receive buffer.
std::expected<std::string, std::string> download_archive(const OtaManifest& manifest,
                                                         const ProgressCallback& on_progress,
                                                         const UpdateSettings& settings) {
  // Archives may sit on a plain-HTTP mirror (the signature vouches for them), but no hop may
  // lead to a local file or another protocol.
  auto client = platform::HttpClient::create({.connect_timeout = kArchiveConnectTimeout,
                                              .total_timeout = kArchiveTimeout,
                                              .protocols = "http,https",
                                              .redirect_protocols = "http,https",
                                              .extra_ca_pem = settings.extra_ca_pem});
  if (!client) return std::unexpected(client.error());

  std::string archive;
  std::optional<std::uint64_t> total;
  std::optional<std::string> refusal;
  bool head_seen = false;
  auto last_report = Clock::now();
  // The spacing counts from the end of the previous report, however long the window took.
  const auto report = [&] {
    notify(on_progress, progress::Downloading{.received = archive.size(), .total = total});
    last_report = Clock::now();
  };

  const auto response = client->get_streaming(
      manifest.url,
      [&](const platform::HttpResponse& head) -> std::optional<std::string> {
        if (!is_success(head.status)) {
          refusal = "bundle HTTP " + head.status_text;
          return refusal;
        }
        head_seen = true;
        total = head.content_length ? head.content_length : manifest.size;
        if (total) archive.reserve(std::min(*total, kMaxArchiveBytes));
        report();
        return std::nullopt;
      },
      [&](std::string_view chunk) -> std::optional<std::string> {
        if (chunk.size() > kMaxArchiveBytes - archive.size()) {
          refusal = "bundle exceeds maximum size";
          return refusal;
        }
        make_room(archive, chunk.size());
        archive.append(chunk);
        if (Clock::now() - last_report >= kReportSpacing) report();
        return std::nullopt;
      });
  if (!response) {
    if (refusal) return std::unexpected(*refusal);
    return std::unexpected(
        (head_seen ? "bundle download interrupted: " : "bundle download failed: ") +
        response.error());
  }
  report();
  return archive;
}

// Unpacks into `staging` and checks that the result is a bundle. The archive is released as
// soon as it is unpacked.
std::expected<fs::path, std::string> unpack(std::string archive, const OtaManifest& manifest) {
  const auto root = bundles_root();
  if (!root) return std::unexpected(root.error());
  const fs::path staging = *root / kStagingDir;
  const auto extracted = extract_zip_secure(archive, staging);
  std::string().swap(archive);
  if (!extracted) return std::unexpected(extracted.error());

  std::error_code error;
  if (!fs::is_regular_file(staging / kEntryFile, error)) {
    fs::remove_all(staging, error);
    return std::unexpected(fmt::format("bundle v{} has no {}", manifest.version, kEntryFile));
  }
  return staging;
}

// Extraction leaves the files in the page cache; the pointer must not name them before they
// are on disk, or a power cut could leave it pointing at empty files.
std::expected<void, std::string> flush_to_disk(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("sync new bundle: " + platform::last_os_error_text());
  const int synced = ::syncfs(fd);
  const std::string error = synced != 0 ? platform::last_os_error_text() : std::string();
  ::close(fd);
  if (synced != 0) return std::unexpected("sync new bundle: " + error);
  return {};
}

std::expected<void, std::string> move_into_place(const fs::path& staging,
                                                 const fs::path& install_dir) {
  std::error_code error;
  if (fs::exists(fs::symlink_status(install_dir, error))) {
    fs::remove_all(install_dir, error);
    if (error) return std::unexpected("clear old install: " + platform::os_error_text(error));
  }
  fs::rename(staging, install_dir, error);
  if (error) return std::unexpected(platform::os_error_text(error));
  return flush_to_disk(install_dir.parent_path());
}

// The manifest check: returns the installed bundle when it is current, else installs.
std::expected<Bundle, std::string> update(std::string_view app_version,
                                          const std::optional<Bundle>& installed,
                                          const ProgressCallback& on_progress,
                                          const UpdateSettings& settings) {
  const auto manifest = fetch_manifest(settings);
  if (!manifest) return std::unexpected(manifest.error());
  // Bundle versions are not ordered: whatever the manifest names is current, even an older one,
  // so a bad release can be withdrawn by publishing the previous one again.
  if (installed && installed->version == manifest->version) return *installed;
  if (manifest->min_app_version && version_lt(app_version, *manifest->min_app_version)) {
    return std::unexpected(fmt::format(
        "engine v{} requires Morvane {} or newer (this is {}); download the latest app from {}",
        manifest->version, *manifest->min_app_version, app_version, config::kDownloadSite));
  }
  return install_manifest(*manifest, on_progress, settings);
}

}  // namespace

std::expected<Bundle, std::string> install_manifest(const OtaManifest& manifest,
                                                    const ProgressCallback& on_progress,
                                                    const UpdateSettings& settings) {
  // The version becomes a directory name; it is checked here so no caller can skip it.
  if (auto valid = check_bundle_version(manifest.version); !valid) {
    return std::unexpected(valid.error());
  }
  const auto root = bundles_root();
  if (!root) return std::unexpected(root.error());
  const fs::path install_dir = *root / ("v" + manifest.version);

  auto archive = download_archive(manifest, on_progress, settings);
  if (!archive) return std::unexpected(archive.error());
  notify(on_progress, progress::Installing{});
  if (auto verified = crypto::verify_bundle(*archive, manifest.sha256, manifest.signature,
                                            settings.public_key_hex);
      !verified) {
    return std::unexpected(verified.error());
  }
  const auto staging = unpack(std::move(*archive), manifest);
  if (!staging) return std::unexpected(staging.error());
  if (auto moved = move_into_place(*staging, install_dir); !moved) {
    return std::unexpected(moved.error());
  }
  if (auto activated = write_active(manifest.version, install_dir); !activated) {
    return std::unexpected(activated.error());
  }
  log::info(kLogTarget, "OTA bundle installed: v{}", manifest.version);
  return Bundle{.version = manifest.version, .path = install_dir};
}

std::expected<Bundle, std::string> ensure_bundle(std::string_view app_version,
                                                 const ProgressCallback& on_progress,
                                                 const UpdateSettings& settings) {
  notify(on_progress, progress::Checking{});
  const auto installed = active_bundle();
  auto bundle = update(app_version, installed, on_progress, settings);
  if (bundle) return bundle;
  if (installed) {
    log::warn(kLogTarget, "OTA update skipped, running cached v{}: {}", installed->version,
              bundle.error());
    return *installed;
  }
  return std::unexpected("Couldn't download the Morvane engine: " + bundle.error());
}

}  // namespace morvane::bundle_manager
