#include "supervision/engine_fixtures.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "platform/log.h"

namespace morvane::supervision_testing {
namespace fs = std::filesystem;

// Built from the compile-time source directory; the path is not checked for existence.
fs::path engine_fixture(std::string_view name) {
  return fs::path(MORVANE_SOURCE_DIR) / "tests" / "fixtures" / "engines" / name;
}

namespace {

// A TCP socket bound to 127.0.0.1 at `port`; 0 lets the system pick one and sets `port`.
int bind_loopback(std::uint16_t& port) {
  // SOCK_CLOEXEC keeps spawned children such as node from inheriting the socket and holding the
  // port after it is closed here.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // A port the engine just left may still have connections winding down.
  const int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // With port 0 the system picks the port, and getsockname reads it back; a port already in use
  // makes bind fail and throw.
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  // For example, asking for 0 and being given 41234 leaves `port` at 41234.
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

// The socket is closed before returning, so nothing listens on the port when the caller uses it.
std::uint16_t free_port() {
  std::uint16_t port = 0;
  ::close(bind_loopback(port));
  return port;
}

api_bridge::ChildProcess run_node(const fs::path& script, std::uint16_t port,
                                  const fs::path& output, const std::vector<std::string>& arguments,
                                  const std::vector<std::string>& extra_environment) {
  // PORT and HOSTNAME go first, followed by the caller's extra entries.
  std::vector<std::string> extra = {"PORT=" + std::to_string(port), "HOSTNAME=127.0.0.1"};
  extra.insert(extra.end(), extra_environment.begin(), extra_environment.end());
  // Node's own arguments: the script path, then the caller's arguments.
  std::vector<std::string> argv = {script.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // Truncated, so file_contains sees only this run's output.
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot open " + output.string());
  // The parent's descriptor is closed after the spawn call, whether or not the spawn succeeded.
  auto child = api_bridge::ChildProcess::spawn({.program = "node",
                                                .arguments = argv,
                                                .working_directory = script.parent_path(),
                                                .environment = environment_with(extra),
                                                .stdout_fd = out,
                                                .stderr_fd = out});
  ::close(out);
  if (!child) throw std::runtime_error("cannot run node: " + child.error());
  return std::move(*child);
}

// A missing file counts as not containing the text; the error_code overload keeps exists from
// throwing.
bool file_contains(const fs::path& path, std::string_view text) {
  std::error_code error;
  if (!fs::exists(path, error)) return false;
  return testing::read_file(path).find(text) != std::string::npos;
}

LogCapture::LogCapture() {
  if (!log::install_file(dir_.path(), "launcher.log")) {
    throw std::runtime_error("cannot install the log file");
  }
}

std::string LogCapture::text() const {
  const auto path = dir_.path() / "launcher.log";
  // Before anything has been logged the file may not exist, and that reads as empty text.
  return fs::exists(path) ? testing::read_file(path) : std::string();
}

LoopbackListener::LoopbackListener(std::uint16_t port) {
  fd_ = bind_loopback(port);
  // Connections queue in the kernel with a backlog of 8 and are never accepted.
  if (::listen(fd_, 8) != 0) throw std::runtime_error("listen failed");
}

LoopbackListener::~LoopbackListener() { ::close(fd_); }

ConnectionRecorder::ConnectionRecorder() {
  fd_ = bind_loopback(port_);
  // Non-blocking, so connections() can drain the queue without waiting.
  if (::listen(fd_, 64) != 0 || ::fcntl(fd_, F_SETFL, O_NONBLOCK) != 0) {
    throw std::runtime_error("listen failed");
  }
}

ConnectionRecorder::~ConnectionRecorder() { ::close(fd_); }

int ConnectionRecorder::connections() const {
  int count = 0;
  while (true) {
    // Each accept takes one queued connection and closes it, so a call counts only the connections
    // made since the previous call. The loop stops at the first accept4 that fails, whether the
    // queue is empty or for any other reason.
    const int accepted = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted < 0) break;  // nothing more queued
    ::close(accepted);
    ++count;
  }
  return count;
}

}  // namespace morvane::supervision_testing
