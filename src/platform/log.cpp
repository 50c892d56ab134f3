/*
 * Sends each formatted record to standard output and, after install_file, to a log file capped
 * near kFileLimit, reporting any write failure on standard error rather than returning it. write
 * formats a line once and passes it to stdout under one mutex and to the current KeepOneFile,
 * which it reads as a shared_ptr snapshot. install_file can therefore swap the file while writers
 * still hold the old one. KeepOneFile serializes appends with its own mutex and tracks the byte
 * count itself, deleting the file and starting a new one when the next line would pass the limit.
 */
#include "platform/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "platform/file_io.h"
#include "platform/os_error.h"
#include "platform/text.h"

namespace morvane::log {
namespace {

// The log file under the keep-one rule: when a line would take it past the limit, the file is
// deleted and the line starts a new one. Every line reaches the kernel before append returns,
// so a killed launcher leaves a complete log behind.
class KeepOneFile {
 public:
  explicit KeepOneFile(std::filesystem::path path) : path_(std::move(path)) {}
  KeepOneFile(const KeepOneFile&) = delete;
  KeepOneFile& operator=(const KeepOneFile&) = delete;
  ~KeepOneFile() { close_file(); }

  std::expected<void, std::string> open() {
    std::lock_guard lock(mutex_);
    return open_file();
  }

  std::expected<void, std::string> append(std::string_view line) {
    std::lock_guard lock(mutex_);
    // An empty line writes nothing and does not even open the file.
    if (line.empty()) return {};
    // fd_ stays -1 after a failed open or restart, so each later append tries again.
    if (fd_ < 0) {
      if (auto opened = open_file(); !opened) return opened;
    }
    // The size_ > 0 guard lets one line longer than the limit go into an empty file. With 39950
    // bytes on file and a 100-byte line, 40050 > 40000, so the file restarts and holds 100 bytes.
    if (size_ > 0 && size_ + line.size() > kFileLimit) {
      if (auto fresh = start_anew(); !fresh) return fresh;
    }
    auto written = platform::write_all(fd_, line);
    // Only bytes that write_all reports written are counted.
    if (written) size_ += line.size();
    return written;
  }

 private:
  std::expected<void, std::string> open_file() {
    if (auto opened = open_append(); !opened) return opened;
    // A file already at or past the limit is restarted at once. A smaller one keeps its contents
    // and is appended to.
    if (size_ >= kFileLimit) return start_anew();
    return {};
  }

  std::expected<void, std::string> open_append() {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(platform::last_os_error_text());
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      auto error = platform::last_os_error_text();
      ::close(fd);
      return std::unexpected(std::move(error));
    }
    fd_ = fd;
    // The size comes from fstat, so lines left by an earlier run count toward the limit.
    size_ = static_cast<std::uint64_t>(info.st_size);
    return {};
  }

  std::expected<void, std::string> start_anew() {
    close_file();
    // ENOENT is accepted because the file may already be gone. The reopen then creates an empty
    // file.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(platform::last_os_error_text());
    }
    return open_append();
  }

  void close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Resets size_ so a closed file never counts toward the limit.
    size_ = 0;
  }

  std::mutex mutex_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

std::mutex stdout_mutex;
std::mutex file_mutex;  // guards the pointer only; the file has its own lock
// Null until install_file succeeds, and then only stdout is written.
std::shared_ptr<KeepOneFile> log_file;

std::shared_ptr<KeepOneFile> current_file() {
  std::lock_guard lock(file_mutex);
  // The returned copy keeps the file open for this caller even if install_file replaces it.
  return log_file;
}

std::expected<void, std::string> write_stdout(std::string_view line) {
  std::lock_guard lock(stdout_mutex);
  // Each line is flushed so stdout matches the file. On failure, clearerr drops the stream's
  // sticky error so later lines are still tried.
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    auto error = platform::last_os_error_text();
    std::clearerr(stdout);
    return std::unexpected(std::move(error));
  }
  return {};
}

// A logger must never take the launcher down, so a failed write is told on standard error.
void report_failure(std::string_view target, Level level, std::string_view message,
                    std::string_view error) {
  const auto record = fmt::format("[{}][{}]", target, level_name(level));
  const auto report = fmt::format(
      "Error performing logging.\n\tattempted to log: {}\n\trecord: {}\n\tlogging error: {}\n",
      message, record, error);
  // If stderr also fails, one more report carrying both errors is attempted, and its result is
  // ignored because nothing is left to report on.
  if (auto reported = platform::write_all(STDERR_FILENO, report); !reported) {
    (void)platform::write_all(
        STDERR_FILENO,
        fmt::format("Error performing stderr logging after error occurred during "
                    "regular logging.\n\tattempted to log: {}\n\trecord: {}\n\tfirst "
                    "logging error: {}\n\tstderr error: {}\n",
                    message, record, error, reported.error()));
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  // Reached only for a value outside the listed enumerators.
  return "TRACE";
}

std::string format_line(std::chrono::system_clock::time_point when, std::string_view target,
                        Level level, std::string_view message) {
  // to_time_t drops sub-second precision. tm_year counts from 1900 and tm_mon from 0, hence the
  // corrections in the format, where month 0 prints as 01.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, target,
                     level_name(level), message);
}

std::expected<void, std::string> install_file(const std::filesystem::path& dir,
                                              std::string_view file_name) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    return std::unexpected(fmt::format("create log dir {}: {}", platform::path_text(dir),
                                       platform::os_error_text(error)));
  }
  // The new file is opened before the swap, so a failed open leaves any earlier log file in use.
  auto file = std::make_shared<KeepOneFile>(dir / file_name);
  if (auto opened = file->open(); !opened) {
    return std::unexpected(
        fmt::format("open log file {}: {}", platform::path_text(dir / file_name), opened.error()));
  }
  std::lock_guard lock(file_mutex);
  log_file = std::move(file);
  return {};
}

void write(std::string_view target, Level level, std::string_view message) {
  const auto line = format_line(std::chrono::system_clock::now(), target, level, message);
  // A stdout failure does not stop the file write, and each failure is reported on its own.
  if (auto written = write_stdout(line); !written) {
    report_failure(target, level, message, written.error());
  }
  if (auto file = current_file()) {
    if (auto written = file->append(line); !written) {
      report_failure(target, level, message, written.error());
    }
  }
}

}  // namespace morvane::log
