// The engine update against a real HTTPS server on loopback: what the user ends up running,
// what the launcher page was told, what the log says, and what is left on disk.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "bundle_manager/ota_update.h"
#include "crypto/sha256.h"
#include "morvane/config.h"
#include "platform/log.h"
#include "publisher.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace morvane::bundle_manager {
namespace {

namespace fs = std::filesystem;
using morvane::testing::engine_archive;
using morvane::testing::engine_files;
using morvane::testing::files_below;
using morvane::testing::HttpsServer;
using morvane::testing::install_by_hand;
using morvane::testing::NoProxies;
using morvane::testing::pattern_bytes;
using morvane::testing::ProgressLog;
using morvane::testing::read_file;
using morvane::testing::Route;
using morvane::testing::signed_manifest;
using morvane::testing::SigningKey;
using morvane::testing::TempDir;
using morvane::testing::TempHome;
using morvane::testing::write_file;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::StartsWith;
using Scheme = HttpsServer::Scheme;

// The running launcher's version, passed to ensure_bundle; a manifest's minAppVersion is checked
// against it, as in "(this is 1.0.0)".
constexpr std::string_view kAppVersion = "1.0.0";
// Tag at the start of each bundle_manager log line; expect_installed appends "[INFO] ..." to it.
constexpr std::string_view kLogPrefix = "[morvane_desktop_lib::bundle_manager]";
// Start of a warning line; fallback_warning searches for it.
constexpr std::string_view kWarning = "[morvane_desktop_lib::bundle_manager][WARN] ";

// How far the reports of one update got.
enum class Reached { kChecking, kDownloading, kInstalling };

// Summary filled in by read_sequence; the fields after reached mean something only once a
// Downloading report was seen.
struct Sequence {
  Reached reached = Reached::kChecking;
  // The total given by the first Downloading report, empty when the length was unknown.
  std::optional<std::uint64_t> total;
  // The received count of the last Downloading report, e.g. the archive size after a finished
  // download.
  std::uint64_t last_received = 0;
  std::size_t intermediate = 0;  // Downloading reports between the first and the last
};

// Checks the reports against the one order an update may report in (Checking; Downloading 0;
// Downloading with growing counts and one total; Installing) and says how far they got.
Sequence read_sequence(const ProgressLog& log) {
  const auto& reports = log.reports();
  Sequence sequence;
  // An empty log, or one that does not start with Checking, is a failure; the default summary,
  // still at kChecking, is returned.
  if (reports.empty() || !std::holds_alternative<progress::Checking>(reports.front())) {
    ADD_FAILURE() << "the first report is not Checking";
    return sequence;
  }
  std::size_t downloading = 0;
  // Report 0 is Checking, so the walk starts at 1 and stops at Installing or at the first report
  // of another kind.
  for (std::size_t i = 1; i < reports.size(); ++i) {
    if (std::holds_alternative<progress::Installing>(reports[i])) {
      EXPECT_EQ(i, reports.size() - 1) << "Installing is the last report";
      // At least two Downloading reports must come before Installing: the opening zero count and
      // the final one.
      EXPECT_GE(downloading, 2U) << "Installing follows the first and the final Downloading";
      sequence.reached = Reached::kInstalling;
      break;
    }
    const auto* report = std::get_if<progress::Downloading>(&reports[i]);
    if (report == nullptr) {
      ADD_FAILURE() << "report " << i << " is neither Downloading nor Installing";
      return sequence;
    }
    // The first Downloading report fixes the total that each later one must repeat.
    if (downloading == 0) {
      EXPECT_EQ(report->received, 0U) << "the first Downloading reports 0 bytes";
      sequence.total = report->total;
      sequence.reached = Reached::kDownloading;
    } else {
      EXPECT_EQ(report->total, sequence.total) << "the total never changes";
      EXPECT_GE(report->received, sequence.last_received) << "counts never go back";
    }
    sequence.last_received = report->received;
    ++downloading;
  }
  // The first and last Downloading reports are not intermediate: five of them before Installing
  // give 3. The count stays 0 when Installing was not reached.
  if (sequence.reached == Reached::kInstalling) sequence.intermediate = downloading - 2;
  return sequence;
}

// Binds a loopback socket to port 0 so the kernel picks a free port, and reads the chosen port
// back. It then closes the socket so nothing listens there when a case connects.
std::uint16_t closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  // fd < 0 is tested first, so bind never gets an invalid descriptor.
  if (fd < 0 || bind(fd, generic, length) != 0 || getsockname(fd, generic, &length) != 0) {
    throw std::runtime_error("no free loopback port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  // Gives an empty set while the directory does not exist, e.g. before any update created the
  // bundles root.
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// One launcher's world: its home, its log file and the reports of its update.
class Launcher {
 public:
  // Each launcher logs to its own temporary directory, so log_text sees only this launcher's
  // lines; a failed install throws.
  Launcher() {
    if (auto installed = log::install_file(logs_.path(), "Morvane.log"); !installed) {
      throw std::runtime_error(installed.error());
    }
  }

  // `also` sees each report after it is recorded, to change the world mid-update.
  std::expected<Bundle, std::string> update(const UpdateSettings& settings,
                                            const ProgressCallback& also = {}) {
    // The wrapper records each report before forwarding it, so `also` already finds it in
    // progress().
    const auto record = progress_.callback();
    return ensure_bundle(
        kAppVersion,
        [&](const OtaProgress& report) {
          record(report);
          if (also) also(report);
        },
        settings);
  }

  const TempHome& home() const { return home_; }
  fs::path bundles() const { return home_.data_dir() / "bundles"; }
  // Gives an empty string when active.json is missing, so tests can compare the pointer before and
  // after an update.
  std::string pointer() const {
    const auto file = home_.data_dir() / "active.json";
    return fs::exists(file) ? read_file(file) : std::string();
  }
  std::string log_text() const {
    const auto file = logs_.path() / "Morvane.log";
    return fs::exists(file) ? read_file(file) : std::string();
  }
  // The message of the one fallback warning, or nothing when there is none.
  std::optional<std::string> fallback_warning(std::string_view installed_version) const {
    // Returns the text after the first matching prefix, up to the end of its line: "...running
    // cached v1.0.0: bundle HTTP 404 Not Found\n" gives "bundle HTTP 404 Not Found".
    const std::string text = log_text();
    const std::string start = std::string(kWarning) + "OTA update skipped, running cached v" +
                              std::string(installed_version) + ": ";
    const auto at = text.find(start);
    if (at == std::string::npos) return std::nullopt;
    const auto from = at + start.size();
    // Without a trailing newline, find returns npos and substr keeps the rest of the text.
    return text.substr(from, text.find('\n', from) - from);
  }
  const ProgressLog& progress() const { return progress_; }

 private:
  // This launcher's own data directory, which bundles() and pointer() read and install_by_hand
  // writes into.
  TempHome home_;
  TempDir logs_;
  ProgressLog progress_;
};

// One server and one signing key serve every case of a test; cases overwrite or remove routes
// rather than starting new servers.
class UpdateTest : public ::testing::Test {
 protected:
  // extra_ca_pem is the server's CA, so TLS verification against the loopback server succeeds
  // unless a case clears it.
  UpdateSettings settings() const {
    return {.manifest_url = server_.url("/manifest.json"),
            .extra_ca_pem = server_.ca_pem(),
            .public_key_hex = key_.public_key_hex()};
  }

  void publish(const OtaManifest& manifest) {
    server_.set_route("/manifest.json", Route{.body = *manifest.to_text()});
  }

  // Serves `archive` at /engine.zip and a manifest that describes it honestly.
  OtaManifest publish_archive(std::string version, const std::string& archive, Route route = {}) {
    // Only the body is replaced and the rest of route is kept, so a case can serve the archive
    // chunked or cut short.
    route.body = archive;
    server_.set_route("/engine.zip", std::move(route));
    // The manifest is returned so a case can edit it and publish it again; its signature stays
    // valid while the archive is unchanged.
    auto manifest = signed_manifest(std::move(version), server_.url("/engine.zip"), archive, key_);
    publish(manifest);
    return manifest;
  }

  // Paths the update fetched, in order.
  std::vector<std::string> fetched() const {
    // Covers every request since the server started, including those of earlier cases in the same
    // test.
    std::vector<std::string> paths;
    for (const auto& request : server_.requests()) paths.push_back(request.path);
    return paths;
  }

  NoProxies no_proxies_;
  SigningKey key_;
  HttpsServer server_;
};

void expect_installed(const Launcher& launcher, const std::expected<Bundle, std::string>& result,
                      std::string_view version) {
  const fs::path dir = launcher.bundles() / ("v" + std::string(version));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (Bundle{.version = std::string(version), .path = dir}));
  EXPECT_EQ(files_below(dir), engine_files(version));
  // The active pointer must name the same bundle the update returned.
  EXPECT_EQ(active_bundle(), *result);
  // A finished install leaves no staging directory behind.
  EXPECT_FALSE(fs::exists(launcher.bundles() / "staging"));
  EXPECT_THAT(launcher.log_text(),
              HasSubstr(std::string(kLogPrefix) + "[INFO] OTA bundle installed: v" +
                        std::string(version) + "\n"));
  // Any warning would mean the update fell back instead of installing.
  EXPECT_THAT(launcher.log_text(), Not(HasSubstr("[WARN]")));
}

TEST_F(UpdateTest, InstallsThePublishedBundleWhenNoneIsInstalled) {
  const std::string archive = engine_archive("2.0.0");
  publish_archive("2.0.0", archive);
  Launcher launcher;

  const auto result = launcher.update(settings());

  expect_installed(launcher, result, "2.0.0");
  const Sequence sequence = read_sequence(launcher.progress());
  EXPECT_EQ(sequence.reached, Reached::kInstalling);
  EXPECT_EQ(sequence.total, archive.size());
  EXPECT_EQ(sequence.last_received, archive.size());
  // Exactly one manifest fetch, then one archive download.
  EXPECT_EQ(fetched(), (std::vector<std::string>{"/manifest.json", "/engine.zip"}));
  // The pointer file is indented JSON holding the version and the absolute bundle path.
  EXPECT_EQ(launcher.pointer(), "{\n  \"version\": \"2.0.0\",\n  \"path\": \"" +
                                    (launcher.bundles() / "v2.0.0").string() + "\"\n}\n");
}

// Whatever the manifest names is installed when it differs from the installed version, with the
// progress total taken from the response, else from the manifest's `size`, else none.
TEST_F(UpdateTest, InstallsAnyOtherVersionWithTheTotalItCanKnow) {
  // A plain-HTTP mirror, used only by the redirect case; the archive may come from it, the
  // manifest may not.
  HttpsServer mirror({.scheme = Scheme::kHttp});
  const std::string archive = engine_archive("2.0.0");
  struct Case {
    std::string name;
    std::optional<std::string> installed;
    std::function<void(OtaManifest&)> edit_manifest;
    Route route;
    std::optional<std::uint64_t> total;
  };
  // Even a lower installed version is replaced, since any difference from the published version
  // leads to an install. In the 4242 case the manifest size is reported as the total although the
  // archive's real length differs; received still ends at archive.size().
  const std::vector<Case> cases = {
      {"a lower version is installed", "3.0.0", {}, {}, archive.size()},
      {"a higher version is installed", "1.9.9", {}, {}, archive.size()},
      {"minAppVersion and size null",
       std::nullopt,
       [](OtaManifest& m) {
         m.min_app_version.reset();
         m.size.reset();
       },
       {},
       archive.size()},
      {"minAppVersion met",
       "1.0.0",
       [](OtaManifest& m) { m.min_app_version = "1.0"; },
       {},
       archive.size()},
      {"no length announced, size given", "1.0.0", [](OtaManifest& m) { m.size = 4242; },
       Route{.chunked = true}, 4242},
      {"no length announced, no size", "1.0.0", {}, Route{.chunked = true}, std::nullopt},
      {"archive on a plain-HTTP mirror, reached by a redirect",
       "1.0.0",
       [&](OtaManifest& m) { m.url = server_.url("/to-mirror"); },
       {},
       archive.size()},
  };
  // The mirror route and the redirect are set once; every case republishes its own manifest and
  // archive route.
  mirror.set_route("/engine.zip", Route{.body = archive});
  // The HTTPS archive URL redirects to the plain-HTTP mirror, and the archive download follows it.
  server_.set_route("/to-mirror", Route::redirect(mirror.url("/engine.zip")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The launcher comes first so that install_by_hand writes into its home.
    Launcher launcher;
    if (c.installed) install_by_hand(*c.installed);
    // c.route carries options such as chunked; an edited manifest is then published over the one
    // publish_archive served.
    auto manifest = publish_archive("2.0.0", archive, c.route);
    if (c.edit_manifest) {
      c.edit_manifest(manifest);
      publish(manifest);
    }

    const auto result = launcher.update(settings());

    expect_installed(launcher, result, "2.0.0");
    const Sequence sequence = read_sequence(launcher.progress());
    EXPECT_EQ(sequence.reached, Reached::kInstalling);
    EXPECT_EQ(sequence.total, c.total);
    EXPECT_EQ(sequence.last_received, archive.size());
    // The previously installed directory stays next to the new one.
    if (c.installed) {
      EXPECT_TRUE(fs::exists(launcher.bundles() / ("v" + *c.installed)));
    }
  }
}

TEST_F(UpdateTest, TheInstalledVersionIsKeptWithoutDownloadOrFurtherReport) {
  Launcher launcher;
  const Bundle installed = install_by_hand("2.0.0");
  const std::string pointer = launcher.pointer();
  // Publishes the version already installed, so the check ends after the manifest.
  auto manifest = publish_archive("2.0.0", engine_archive("2.0.0"));
  // Even a launcher too old for it keeps running the bundle it has.
  manifest.min_app_version = "99.0";
  publish(manifest);

  const auto result = launcher.update(settings());

  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, installed);
  // Only Checking is reported: no download, no log line, and the pointer is untouched.
  EXPECT_EQ(launcher.progress().reports(), std::vector<OtaProgress>{progress::Checking{}});
  EXPECT_EQ(fetched(), std::vector<std::string>{"/manifest.json"});
  EXPECT_EQ(launcher.log_text(), "");
  EXPECT_EQ(launcher.pointer(), pointer);
}

TEST_F(UpdateTest, AnInstallDirectoryLeftOverForTheSameVersionIsReplaced) {
  Launcher launcher;
  install_by_hand("1.0.0");
  // An earlier run put v2.0.0 in place but could not activate it; since then it went stale.
  write_file(launcher.bundles() / "v2.0.0" / "server.js", "// half-updated\n");
  // This file is not part of 2.0.0, and expect_installed compares the files exactly, so the old
  // directory must be replaced rather than written over.
  write_file(launcher.bundles() / "v2.0.0" / "stale" / "old.js", "// gone in 2.0.0\n");
  publish_archive("2.0.0", engine_archive("2.0.0"));

  expect_installed(launcher, launcher.update(settings()), "2.0.0");
}

// The disk refusing a step: the bundles root cannot be made (nothing is fetched past the
// manifest), or the pointer cannot be written (the new bundle stays in place, inactive).
TEST_F(UpdateTest, DiskFailuresEndTheUpdate) {
  // One honest publish serves both cases; nothing in the loop changes the server.
  publish_archive("2.0.0", engine_archive("2.0.0"));
  struct Case {
    std::string name;
    std::function<void(const fs::path& data_dir)> arrange;  // once the update is Installing
    Matcher<std::string> failure;
    Reached reached;
    bool new_bundle_left;
  };
  const std::vector<Case> cases = {
      {"the bundles root is a file",
       [](const fs::path& data_dir) { write_file(data_dir / "bundles", ""); },
       ::testing::Eq("create bundles dir: Not a directory (os error 20)"), Reached::kChecking,
       false},
      {"the pointer file is a directory",
       [](const fs::path& data_dir) { fs::create_directories(data_dir / "active.json" / "x"); },
       ::testing::Eq("Is a directory (os error 21)"), Reached::kInstalling, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Launcher launcher;
    const fs::path data_dir = launcher.home().data_dir();
    // The bundles root is broken before the update starts; the pointer case sets itself up from
    // the callback once Installing is reported.
    if (c.reached == Reached::kChecking) c.arrange(data_dir);

    const auto result = launcher.update(settings(), [&](const OtaProgress& report) {
      if (std::holds_alternative<progress::Installing>(report)) c.arrange(data_dir);
    });

    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), StartsWith("Couldn't download the Morvane engine: "));
    // Strips the user-facing prefix at the first ": ". "Couldn't download the Morvane engine:
    // create bundles dir: Not a directory (os error 20)" leaves "create bundles dir: Not a
    // directory (os error 20)".
    EXPECT_THAT(result.error().substr(result.error().find(": ") + 2), c.failure);
    EXPECT_EQ(read_sequence(launcher.progress()).reached, c.reached);
    // Only the pointer case gets far enough to leave v2.0.0 extracted.
    EXPECT_EQ(fs::exists(launcher.bundles() / "v2.0.0" / "server.js"), c.new_bundle_left);
    // Staging is removed in both cases.
    EXPECT_FALSE(fs::exists(launcher.bundles() / "staging"));
  }
}

// A failed update changes nothing the launcher runs: with a bundle installed it keeps running
// it and says why in the log; without one the failure is the user's error.
TEST_F(UpdateTest, FailuresFallBackToTheInstalledBundle) {
  HttpsServer mirror({.scheme = Scheme::kHttp});
  // A second key whose signatures the launcher's public key must reject.
  const SigningKey stranger;
  const std::string archive = engine_archive("2.0.0");
  // Builds an archive from a name-to-content map, with Deflate entries and no directory entries.
  const auto zip_of = [](const std::map<std::string, std::string>& files) {
    morvane::testing::ZipBuilder zip;
    for (const auto& [name, content] : files) zip.file(name, content);
    return zip.build();
  };
  struct Case {
    std::string name;
    // Sets the server up; may change the launcher's settings.
    std::function<void(UpdateSettings&)> arrange;
    Matcher<std::string> failure;
    Reached reached;
    bool staging_left = false;
  };
  // Publishes an honest manifest for the archive, then publishes it again after the edit; fields
  // the edit leaves alone still describe the archive.
  const auto publish_edited = [&](const std::function<void(OtaManifest&)>& edit) {
    auto manifest = publish_archive("2.0.0", archive);
    edit(manifest);
    publish(manifest);
  };
  // Serves other bytes under a manifest that describes and signs them honestly, so the digest and
  // signature checks pass and only the content is wrong.
  const auto publish_other = [&](const std::string& other) {
    server_.set_route("/engine.zip", Route{.body = other});
    publish(signed_manifest("2.0.0", server_.url("/engine.zip"), other, key_));
  };
  const std::string long_version(65, '1');
  const std::vector<Case> cases = {
      {"no server listens",
       [](UpdateSettings& s) {
         // A port nothing listens on, so the manifest fetch cannot connect.
         s.manifest_url = "https://127.0.0.1:" + std::to_string(closed_port()) + "/manifest.json";
       },
       AllOf(StartsWith("manifest fetch failed: "), HasSubstr("Couldn't connect to server")),
       Reached::kChecking},
      {"the server never answers",
       [&](UpdateSettings&) { server_.set_route("/manifest.json", Route::stall_forever()); },
       AllOf(StartsWith("manifest fetch failed: "), HasSubstr("Timeout was reached")),
       Reached::kChecking},
      {"the server is not trusted", [](UpdateSettings& s) { s.extra_ca_pem.clear(); },
       StartsWith("manifest fetch failed: "), Reached::kChecking},
      {"the manifest is served over plain HTTP",
       [&](UpdateSettings& s) {
         // The mirror speaks plain HTTP, so the manifest must be refused for its scheme whatever
         // the body holds.
         mirror.set_route("/manifest.json", Route{.body = "{}"});
         s.manifest_url = mirror.url("/manifest.json");
       },
       StartsWith("manifest fetch failed: "), Reached::kChecking},
      {"the manifest redirects to plain HTTP",
       [&](UpdateSettings&) {
         const auto manifest = publish_archive("2.0.0", archive);
         mirror.set_route("/manifest.json", Route{.body = *manifest.to_text()});
         // The HTTPS manifest URL redirects to plain HTTP, which the manifest fetch must not
         // follow.
         server_.set_route("/manifest.json", Route::redirect(mirror.url("/manifest.json")));
       },
       StartsWith("manifest fetch failed: "), Reached::kChecking},
      {"a proxy named by the environment is used for the manifest",
       [&](UpdateSettings&) {
         // The real manifest is published, so only the proxy, pointed at a closed port, makes the
         // fetch fail.
         publish_archive("2.0.0", archive);
         // Unset again by the round's NoProxies.
         setenv("https_proxy",  // NOLINT(concurrency-mt-unsafe)
                ("http://127.0.0.1:" + std::to_string(closed_port())).c_str(), 1);
       },
       AllOf(StartsWith("manifest fetch failed: "), HasSubstr("Couldn't connect to server")),
       Reached::kChecking},
      {"manifest status 500",
       [&](UpdateSettings&) { server_.set_route("/manifest.json", Route{.status = 500}); },
       ::testing::Eq("manifest HTTP 500 Internal Server Error"), Reached::kChecking},
      {"manifest status without a standard reason",
       [&](UpdateSettings&) { server_.set_route("/manifest.json", Route{.status = 599}); },
       ::testing::Eq("manifest HTTP 599"), Reached::kChecking},
      {"manifest is not JSON",
       [&](UpdateSettings&) { server_.set_route("/manifest.json", Route{.body = "<html>"}); },
       StartsWith("manifest parse failed: "), Reached::kChecking},
      {"manifest without a signature",
       [&](UpdateSettings&) {
         // Valid JSON with version, url and sha256 but no signature field.
         server_.set_route("/manifest.json",
                           Route{.body = R"({"version":"2.0.0","url":"u","sha256":"s"})"});
       },
       ::testing::Eq("manifest parse failed: missing field `signature`"), Reached::kChecking},
      {"manifest cut short",
       [&](UpdateSettings&) {
         // The connection ends after 5 bytes of the body, leaving truncated JSON.
         server_.set_route("/manifest.json",
                           Route{.body = R"({"version":"2.0.0"})", .cut_after = 5});
       },
       StartsWith("manifest parse failed: "), Reached::kChecking},
      {"the launcher is too old",
       [&](UpdateSettings&) {
         // 1.0.1-beta is newer than the running 1.0.0, so the manifest is refused before any
         // download.
         publish_edited([](OtaManifest& m) { m.min_app_version = "1.0.1-beta"; });
       },
       ::testing::Eq("engine v2.0.0 requires Morvane 1.0.1-beta or newer (this is 1.0.0); "
                     "download the latest app from " +
                     std::string(config::kDownloadSite)),
       Reached::kChecking},
      {"a version of 65 characters",
       [&](UpdateSettings&) { publish_edited([&](OtaManifest& m) { m.version = long_version; }); },
       ::testing::Eq("invalid bundle version \"" + long_version + "\""), Reached::kChecking},
      {"an empty version",
       [&](UpdateSettings&) { publish_edited([](OtaManifest& m) { m.version = ""; }); },
       ::testing::Eq(R"(invalid bundle version "")"), Reached::kChecking},
      {"a version with a slash",
       [&](UpdateSettings&) { publish_edited([](OtaManifest& m) { m.version = "../2.0.0"; }); },
       ::testing::Eq(R"(invalid bundle version "../2.0.0")"), Reached::kChecking},
      {"a version with a space",
       [&](UpdateSettings&) { publish_edited([](OtaManifest& m) { m.version = "2.0 \"x\""; }); },
       ::testing::Eq(R"(invalid bundle version "2.0 \"x\"")"), Reached::kChecking},
      {"archive status 404",
       [&](UpdateSettings&) {
         publish_edited([&](OtaManifest& m) { m.url = server_.url("/missing.zip"); });
       },
       ::testing::Eq("bundle HTTP 404 Not Found"), Reached::kChecking},
      {"archive at a file URL",
       [&](UpdateSettings&) {
         // Schemes other than HTTP(S) fail the archive download; the expected Checking stage shows
         // no Downloading report was made.
         publish_edited([](OtaManifest& m) { m.url = "file:///etc/passwd"; });
       },
       StartsWith("bundle download failed: "), Reached::kChecking},
      {"archive at an FTP URL",
       [&](UpdateSettings&) {
         publish_edited([](OtaManifest& m) { m.url = "ftp://127.0.0.1/engine.zip"; });
       },
       StartsWith("bundle download failed: "), Reached::kChecking},
      {"archive redirects to a file URL",
       [&](UpdateSettings&) {
         // The redirect target is a file URL, which the archive download must not follow.
         server_.set_route("/to-file", Route::redirect("file:///etc/passwd"));
         publish_edited([&](OtaManifest& m) { m.url = server_.url("/to-file"); });
       },
       StartsWith("bundle download failed: "), Reached::kChecking},
      {"a proxy named by the environment is used for the archive",
       [&](UpdateSettings&) {
         // The archive is on the plain-HTTP mirror so that http_proxy applies; the proxy port is
         // closed.
         mirror.set_route("/engine.zip", Route{.body = archive});
         publish_edited([&](OtaManifest& m) { m.url = mirror.url("/engine.zip"); });
         // Unset again by the round's NoProxies.
         setenv("http_proxy",  // NOLINT(concurrency-mt-unsafe)
                ("http://127.0.0.1:" + std::to_string(closed_port())).c_str(), 1);
       },
       AllOf(StartsWith("bundle download failed: "), HasSubstr("Couldn't connect to server")),
       Reached::kChecking},
      {"archive cut short",
       [&](UpdateSettings&) {
         // The server stops after half the archive, so Downloading has been reported but
         // Installing never is.
         publish_archive("2.0.0", archive, Route{.cut_after = archive.size() / 2});
       },
       StartsWith("bundle download interrupted: "), Reached::kDownloading},
      {"digest differs",
       [&](UpdateSettings&) {
         // Flips character 10 between '0' and '1' so the digest always differs: '0' becomes '1'
         // and any other character becomes '0'.
         publish_edited([](OtaManifest& m) { m.sha256[10] = m.sha256[10] == '0' ? '1' : '0'; });
       },
       StartsWith("SHA-256 mismatch (expected "), Reached::kInstalling},
      {"signed by another key",
       [&](UpdateSettings&) {
         // A valid signature of the same archive, made by the wrong key.
         publish_edited([&](OtaManifest& m) { m.signature = stranger.sign_hex(archive); });
       },
       StartsWith("Ed25519 verification failed: "), Reached::kInstalling},
      {"signature is not hexadecimal",
       [&](UpdateSettings&) { publish_edited([](OtaManifest& m) { m.signature = "xyz0"; }); },
       ::testing::Eq("Invalid signature hex: Invalid character 'x' at position 0"),
       Reached::kInstalling},
      {"server.js only in a subdirectory",
       [&](UpdateSettings&) {
         // server.js exists only below engine/, and the top of the bundle must hold it.
         publish_other(zip_of({{"engine/server.js", "// engine\n"}, {"README", "hi\n"}}));
       },
       ::testing::Eq("bundle v2.0.0 has no server.js"), Reached::kInstalling},
      {"an entry leads outside the bundle",
       [&](UpdateSettings&) {
         // Besides the error, this case leaves the staging directory behind, as its final true
         // expects.
         publish_other(zip_of({{"server.js", "// engine\n"}, {"../evil.js", "// evil\n"}}));
       },
       ::testing::Eq("zip slip rejected: ../evil.js"), Reached::kInstalling, true},
      {"archive is not a ZIP file",
       [&](UpdateSettings&) { publish_other("signed, but not a ZIP file"); },
       StartsWith("zip open: "), Reached::kInstalling, true},
  };

  // Every case runs twice: with 1.0.0 installed the update falls back and warns, and with nothing
  // installed it returns the error.
  for (const bool with_installed : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (with_installed ? ", bundle installed" : ", nothing installed"));
      // Created before arrange, so its destructor at the end of the round unsets again any proxy
      // variable the proxy cases set.
      NoProxies no_proxies;
      Launcher launcher;
      const std::optional<Bundle> installed =
          with_installed ? std::optional(install_by_hand("1.0.0")) : std::nullopt;
      const std::string pointer = launcher.pointer();
      // Routes from the previous case are removed so none of them answers this case.
      server_.remove_route("/manifest.json");
      server_.remove_route("/engine.zip");
      UpdateSettings update_settings = settings();
      c.arrange(update_settings);
      // Requests are counted from here, so the download check below looks only at this round.
      const std::size_t requests_before = server_.requests().size();

      const auto result = launcher.update(update_settings);

      if (installed) {
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, *installed);
        const auto warning = launcher.fallback_warning("1.0.0");
        ASSERT_TRUE(warning) << launcher.log_text();
        EXPECT_THAT(*warning, c.failure);
      } else {
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error(), StartsWith("Couldn't download the Morvane engine: "));
        EXPECT_THAT(result.error().substr(result.error().find(": ") + 2), c.failure);
        EXPECT_THAT(launcher.log_text(), Not(HasSubstr("[WARN]")));
      }
      // In neither branch does the log report an install.
      EXPECT_THAT(launcher.log_text(), Not(HasSubstr("installed")));
      EXPECT_EQ(read_sequence(launcher.progress()).reached, c.reached);
      // The pointer is exactly as before, empty when nothing was installed.
      EXPECT_EQ(launcher.pointer(), pointer);
      std::set<std::string> expected_dirs;
      if (installed) expected_dirs.insert("v1.0.0");
      if (c.staging_left) expected_dirs.insert("staging");
      // Only the hand-installed bundle remains, plus staging for the cases that leave it.
      EXPECT_EQ(names_in(launcher.bundles()), expected_dirs);
      // Failures before Downloading must never request /engine.zip from the main server.
      if (c.reached == Reached::kChecking) {
        for (std::size_t i = requests_before; i < server_.requests().size(); ++i) {
          EXPECT_NE(server_.requests()[i].path, "/engine.zip") << "nothing is downloaded";
        }
      }
    }
  }
}

// Reports are spaced by at least 100 ms apart from the first and the last, so a fast download
// does not flood the window; the count still ends on the exact length.
TEST_F(UpdateTest, DownloadReportsAreThrottled) {
  // 96 MiB of the server's pattern. The manifest's digest is expected to mismatch, so the update
  // receives the whole archive and reaches Installing before failing.
  constexpr std::uint64_t kSize = std::uint64_t{96} << 20;
  server_.set_route("/big.zip", Route{.pattern_size = kSize});
  publish({.version = "2.0.0",
           .url = server_.url("/big.zip"),
           .sha256 = std::string(64, '0'),
           .signature = std::string(128, '0')});
  Launcher launcher;

  const auto result = launcher.update(settings());

  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), HasSubstr("SHA-256 mismatch"));
  const Sequence sequence = read_sequence(launcher.progress());
  EXPECT_EQ(sequence.reached, Reached::kInstalling);
  EXPECT_EQ(sequence.last_received, kSize);
  EXPECT_GE(sequence.intermediate, 1U) << "a download this size takes more than 100 ms";
  const auto& times = launcher.progress().times();
  // Reports 0 and 1 are Checking and the first Downloading; the last two are the final count and
  // Installing.
  for (std::size_t i = 2; i + 2 < times.size(); ++i) {
    // Compares each report with the one before it, from report 2 to report size-3, so the final
    // Downloading report is excluded. With 8 reports the gaps checked are 1→2 through 4→5.
    EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(100)) << "report " << i;
  }
}

}  // namespace
}  // namespace morvane::bundle_manager
