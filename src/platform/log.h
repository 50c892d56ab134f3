#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// The launcher's diagnostic log: every record goes to standard output and, once a log file is
// installed, to that file, which is kept under kFileLimit bytes by starting it anew.
namespace morvane::log {

enum class Level { Error, Warn, Info, Debug, Trace };

inline constexpr std::uint64_t kFileLimit = 40000;

std::string_view level_name(Level level);

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message\n", time in UTC.
std::string format_line(std::chrono::system_clock::time_point when, std::string_view target,
                        Level level, std::string_view message);

// Creates `dir` with its parents and opens `dir/file_name` for appending; from then on every
// record is also written there. A later call moves the log to the new place.
std::expected<void, std::string> install_file(const std::filesystem::path& dir,
                                              std::string_view file_name);

void write(std::string_view target, Level level, std::string_view message);

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(target, Level::Error, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(target, Level::Warn, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(target, Level::Info, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(target, Level::Debug, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace morvane::log
