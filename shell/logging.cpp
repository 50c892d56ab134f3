#include "shell/logging.h"

#include <glib.h>

#include <array>
#include <memory>
#include <mutex>

namespace shell {
namespace {

std::mutex sink_mutex;
std::shared_ptr<const LogSink> current_sink;

LogLevel level_of(GLogLevelFlags flags) {
  if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return LogLevel::Error;
  if ((flags & G_LOG_LEVEL_WARNING) != 0) return LogLevel::Warn;
  if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) return LogLevel::Info;
  return LogLevel::Debug;
}

std::string_view field_text(const GLogField& field) {
  const auto* text = static_cast<const char*>(field.value);
  if (text == nullptr) return {};
  return field.length < 0 ? std::string_view(text)
                          : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize count,
                              gpointer /*unused*/) {
  std::shared_ptr<const LogSink> sink;
  {
    const std::lock_guard lock(sink_mutex);
    sink = current_sink;
  }
  // A sink that itself logs through GLib would come back here; such records go to GLib's
  // own writer instead of looping.
  thread_local bool inside_sink = false;
  if (!sink || inside_sink) return g_log_writer_default(flags, fields, count, nullptr);

  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    if (key == "GLIB_DOMAIN") domain = field_text(fields[i]);
    if (key == "MESSAGE") message = field_text(fields[i]);
  }
  inside_sink = true;
  try {
    (*sink)(domain, level_of(flags), message);
  } catch (...) {
    // Logging must never unwind into GLib's C frames.
  }
  inside_sink = false;
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_library_logs(LogSink sink) {
  // GLib accepts one writer per process; it stays, and only the sink behind it changes.
  static std::once_flag installed;
  std::call_once(installed, [] { g_log_set_writer_func(write_record, nullptr, nullptr); });
  const std::lock_guard lock(sink_mutex);
  current_sink = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
}

void log_record(LogLevel level, std::string_view message) {
  GLogLevelFlags flags = G_LOG_LEVEL_DEBUG;
  switch (level) {
    case LogLevel::Error:
      flags = G_LOG_LEVEL_CRITICAL;  // G_LOG_LEVEL_ERROR would abort the process
      break;
    case LogLevel::Warn:
      flags = G_LOG_LEVEL_WARNING;
      break;
    case LogLevel::Info:
      flags = G_LOG_LEVEL_INFO;
      break;
    case LogLevel::Debug:
    case LogLevel::Trace:
      break;
  }
  const std::string domain(kLogTarget);
  const std::string text(message);
  const std::array<GLogField, 2> fields{{
      {"GLIB_DOMAIN", domain.c_str(), -1},
      {"MESSAGE", text.c_str(), -1},
  }};
  g_log_structured_array(flags, fields.data(), fields.size());
}

}  // namespace shell
