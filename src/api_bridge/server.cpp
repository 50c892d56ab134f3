/*
 * Starts and stops the engine, a Node.js process running the bundle's server.js with its output in
 * logs/server.log under the data directory. start() ends any engine already held, frees the port,
 * spawns the child with an adjusted environment, stores it in SERVER and polls until the health
 * check names the bundle's version, the child exits, or the deadline passes. Each failure path
 * calls stop(), so the slot is left empty. stop() takes the child out of SERVER under the lock and
 * waits outside it, so a thread polling exit_while_starting never blocks behind it.
 */
#include "api_bridge/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include "api_bridge/health.h"
#include "api_bridge/log_tail.h"
#include "api_bridge/log_target.h"
#include "api_bridge/node_runtime.h"
#include "api_bridge/owned_fd.h"
#include "platform/log.h"
#include "platform/os_error.h"
#include "platform/text.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): not declared by POSIX headers

namespace morvane::api_bridge {
namespace fs = std::filesystem;

// Shared by start(), stop() and exit_while_starting(); every access goes through its mutex.
ServerSlot SERVER;

namespace {

using Clock = std::chrono::steady_clock;

// Launch variables of the other desktop platform that describe the launcher, not the engine.
constexpr std::array<std::string_view, 3> kRemovedVariables = {
    "__CFBundleIdentifier", "XPC_SERVICE_NAME", "__CF_USER_TEXT_ENCODING"};

// The launcher's environment without kRemovedVariables and without the six names in `set`, with
// those six appended, so each appears once with the engine's value: PATH=/usr/bin and HOME=/h in
// the launcher give HOME=/h kept, PATH dropped, and PATH=server_path(node) added at the end.
std::vector<std::string> engine_environment(const bundle_manager::Bundle& bundle,
                                            const fs::path& node, const fs::path& data_dir) {
  const std::array<std::pair<std::string_view, std::string>, 6> set = {{
      {"PATH", server_path(node)},
      {"HOSTNAME", "127.0.0.1"},
      {"PORT", std::to_string(SERVER_PORT)},
      {"NODE_ENV", "production"},
      {"MORVANE_HOME", data_dir.native()},
      {"MORVANE_BUNDLE_VERSION", bundle.version},
  }};
  // An entry with no '=' makes find return npos, so the whole entry counts as its name.
  const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  const auto replaced_or_removed = [&](std::string_view name) {
    return std::ranges::find(kRemovedVariables, name) != kRemovedVariables.end() ||
           std::ranges::find(set, name, [](const auto& pair) { return pair.first; }) != set.end();
  };
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!replaced_or_removed(name_of(*entry))) environment.emplace_back(*entry);
  }
  for (const auto& [name, value] : set) environment.push_back(fmt::format("{}={}", name, value));
  return environment;
}

// Both descriptors of the engine's output file; the engine's stdout and stderr share one offset.
struct ServerLog {
  OwnedFd out;
  OwnedFd err;
};

// O_TRUNC empties the log left by the previous start. The second descriptor is a duplicate rather
// than a second open, so both share one file offset and output on stdout and stderr follows on in
// turn instead of overwriting.
std::expected<ServerLog, std::string> open_server_log(const fs::path& path) {
  ServerLog log;
  log.out = OwnedFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (log.out.get() < 0) {
    return std::unexpected("create server log: " + platform::last_os_error_text());
  }
  log.err = OwnedFd(::fcntl(log.out.get(), F_DUPFD_CLOEXEC, 0));
  if (log.err.get() < 0) {
    return std::unexpected("clone server log: " + platform::last_os_error_text());
  }
  return log;
}

// An exit status while the engine is held; nothing once stop() took it or the query failed.
std::optional<ExitStatus> exit_while_starting() {
  std::lock_guard lock(SERVER.mutex);
  if (!SERVER.child) return std::nullopt;
  // The inner value is empty while the process still runs, so a running engine also yields nothing
  // here.
  const auto status = SERVER.child->try_wait();
  return status ? *status : std::nullopt;
}

// Each round checks for an early exit first, then the health endpoint, then the deadline, sleeping
// 150 ms between rounds: at most about 200 rounds in 30 s. Without a client the health check is
// skipped, so the engine can then only fail by exiting or timing out.
std::expected<void, std::string> wait_until_healthy(const bundle_manager::Bundle& bundle,
                                                    const fs::path& log_path) {
  const std::string url = fmt::format("{}/api/health", server_base_url());
  auto client = make_health_client();
  const auto deadline = Clock::now() + kStartupDeadline;
  while (true) {
    if (const auto status = exit_while_starting()) {
      stop();
      return std::unexpected(fmt::format("Morvane server exited during startup ({}).\n\n{}",
                                         status->text(), log_tail(log_path)));
    }
    if (client && health_check(*client, url, bundle.version)) {
      log::info(kLogTarget, "Morvane server listening on {}", server_base_url());
      return {};
    }
    if (Clock::now() >= deadline) {
      stop();
      return std::unexpected(fmt::format("Morvane server did not respond within {}s.\n\n{}",
                                         kStartupDeadline.count(), log_tail(log_path)));
    }
    std::this_thread::sleep_for(kHealthPollInterval);
  }
}

}  // namespace

std::string server_base_url() { return fmt::format("http://127.0.0.1:{}", SERVER_PORT); }

// stop() comes first so an engine this launcher still holds is ended before reclaim_port looks for
// other listeners.
std::expected<void, std::string> start(const bundle_manager::Bundle& bundle) {
  stop();
  if (auto reclaimed = reclaim_port(); !reclaimed) return std::unexpected(reclaimed.error());

  const auto node = node_for_spawn(locate_node());
  if (!node) return std::unexpected(node.error());
  const auto home = bundle_manager::morvane_data_dir();
  if (!home) return std::unexpected(home.error());
  const auto data_dir = bundle_manager::morvane_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  const fs::path logs = *data_dir / "logs";
  std::error_code error;
  fs::create_directories(logs, error);
  if (error) return std::unexpected("create logs dir: " + platform::os_error_text(error));
  const fs::path log_path = logs / "server.log";
  const fs::path script = bundle.path / "server.js";

  std::optional<ChildProcess> child;
  {
    const auto server_log = open_server_log(log_path);
    if (!server_log) return std::unexpected(server_log.error());
    log::info(kLogTarget, "starting Morvane server v{}: {} {} (log {})", bundle.version,
              platform::path_text(*node), platform::path_text(script),
              platform::path_text(log_path));
    // Node.js evaluates kStdinWatchWrapper, which then requires server.js as process.argv[1]; the
    // engine runs inside the bundle directory.
    auto spawned = ChildProcess::spawn({
        .program = *node,
        .arguments = {"--eval", std::string(kStdinWatchWrapper), script.native()},
        .working_directory = bundle.path,
        .environment = engine_environment(bundle, *node, *home),
        .stdout_fd = server_log->out.get(),
        .stderr_fd = server_log->err.get(),
    });
    if (!spawned) {
      return std::unexpected(fmt::format(
          "Couldn't run the bundled Node.js runtime ({}): {}. Reinstall Morvane from {}.",
          platform::path_text(*node), spawned.error(), config::kDownloadSite));
    }
    child.emplace(std::move(*spawned));
  }  // the engine holds the only descriptors on server.log from here on

  {
    // The child goes into SERVER before the health wait, so exit_while_starting can see it and
    // stop() from any thread can end it while it starts.
    std::lock_guard lock(SERVER.mutex);
    SERVER.child = std::move(child);
  }
  return wait_until_healthy(bundle, log_path);
}

// After stdin is closed the engine is polled every 50 ms for up to 1.5 s, about 30 checks, before
// it is killed and reaped with a blocking wait. A failed try_wait counts as still running.
void stop() {
  std::optional<ChildProcess> child;
  {
    std::lock_guard lock(SERVER.mutex);
    child.swap(SERVER.child);
  }
  if (!child) return;

  child->close_stdin();  // the stdin-watch wrapper ends the engine
  const auto deadline = Clock::now() + kStopGrace;
  while (true) {
    if (Clock::now() >= deadline) {
      (void)child->kill();
      (void)child->wait();
      return;
    }
    const auto status = child->try_wait();
    if (status && *status) return;
    std::this_thread::sleep_for(kStopPollInterval);
  }
}

}  // namespace morvane::api_bridge
