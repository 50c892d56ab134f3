#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace shell {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

using LogSink =
    std::function<void(std::string_view target, LogLevel level, std::string_view message)>;

// The application's logger as a plug-in: `init` installs it (a failure fails the build), and
// `sink` then receives every record of the libraries under the shell (GLib, GTK, WebKit and the
// shell itself), all levels, with the log domain as target. The sink is called from any thread.
struct LoggingPlugin {
  std::function<std::expected<void, std::string>()> init;
  LogSink sink;
};

// Log domain of the shell's own records.
inline constexpr std::string_view kLogTarget = "shell";

// Routes every GLib record of the process to `sink` from now on; an empty sink restores GLib's
// own writer.
void route_library_logs(LogSink sink);

// Writes one of the shell's own records through GLib, so it reaches the routed sink.
void log_record(LogLevel level, std::string_view message);

}  // namespace shell
