/*
 * Keeps one process-wide launcher status behind a mutex. publish overwrites every field, bumps seq
 * and emits the JSON of the result, while launcher_status hands back a copy to any page that asks.
 * to_json builds the object that both paths deliver, so a page can compare seq values and drop
 * whichever copy arrives late.
 */
#include "startup/status.h"

#include <cmath>
#include <mutex>

namespace morvane::startup {
namespace {

struct {
  std::mutex mutex;
  LauncherStatus value;
} STATUS;

}  // namespace

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::Checking:
      return "checking";
    case Phase::Downloading:
      return "downloading";
    case Phase::Installing:
      return "installing";
    case Phase::Starting:
      return "starting";
    case Phase::Ready:
      return "ready";
    case Phase::Error:
      return "error";
  }
  return "error";
}

shell::Json to_json(const LauncherStatus& status) {
  shell::Json json;
  json["seq"] = status.seq;
  json["phase"] = phase_name(status.phase);
  json["message"] = status.message;
  // Null is assigned first so the key keeps its place in field order even when no value replaces
  // it.
  json["progress"] = nullptr;
  if (status.progress && std::isfinite(*status.progress)) json["progress"] = *status.progress;
  json["detail"] = nullptr;
  if (status.detail) json["detail"] = *status.detail;
  return json;
}

void publish(const shell::AppHandle& app, Phase phase, std::string message,
             std::optional<double> progress, std::optional<std::string> detail) {
  LauncherStatus snapshot;
  {
    std::lock_guard lock(STATUS.mutex);
    auto& status = STATUS.value;
    status.phase = phase;
    status.message = std::move(message);
    status.progress = progress;
    status.detail = std::move(detail);
    ++status.seq;
    // The copy is taken inside the lock, so the emitted event carries exactly the seq this call
    // assigned, even when publishes race.
    snapshot = status;
  }
  // The page learns of the status again through launcher_status, so a lost event costs nothing.
  (void)app.emit(kStatusEvent, to_json(snapshot));
}

LauncherStatus launcher_status() {
  std::lock_guard lock(STATUS.mutex);
  return STATUS.value;
}

}  // namespace morvane::startup
