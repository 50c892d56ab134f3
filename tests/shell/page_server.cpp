/*
 * Runs a loopback HTTP/1.1 server for remote pages. A serve thread polls the listening socket and
 * a wake pipe, then hands each accepted connection to a thread of its own, which reads one
 * request, answers it and closes. POST /report bodies are queued as JSON and wake waiters on the
 * condition variable; any other request gets the page. The mutex guards the queued reports and the
 * open connections, which the destructor shuts down after stopping the serve thread.
 */
#include "page_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <system_error>

#include "test_app.h"

namespace shell::testing {
namespace {

// send may write less than asked, so it loops; MSG_NOSIGNAL makes a closed peer an error return
// rather than SIGPIPE.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads one request: head and, when it announces one, its body.
std::optional<std::pair<std::string, std::string>> read_request(int fd) {
  // Accumulates bytes until the blank line ends the head, then takes Content-Length from the head
  // (15 is the length of that name). It returns once the body is complete; e.g. head_end 100 and
  // length 20 need 124 bytes. A peer that closes first yields nullopt.
  std::string data;
  std::array<char, 8192> buffer{};
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  for (;;) {
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      const auto at = data.find("Content-Length:");
      if (at != std::string::npos && at < head_end) length = std::stoul(data.substr(at + 15));
    }
    if (head_end != std::string::npos && data.size() >= head_end + 4 + length) {
      return std::pair{data.substr(0, head_end), data.substr(head_end + 4, length)};
    }
    const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) return std::nullopt;
    data.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

}  // namespace

// Port 0 lets the kernel pick, and getsockname then reads back the port actually bound.
// SO_REUSEADDR lets a fixed port be bound again while earlier connections linger in TIME_WAIT.
PageServer::PageServer(std::uint16_t port, std::string page) : page_(std::move(page)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                             std::system_category().message(errno));
  }
  socklen_t size = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  if (pipe2(wake_.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { serve(); });
}

// Order matters. Stopping the serve thread first means no new handler starts, and shutting down
// open connections wakes handlers blocked in recv. Only then can they be joined.
PageServer::~PageServer() {
  (void)write(wake_[1], "x", 1);
  thread_.join();
  {
    const std::lock_guard lock(mutex_);
    for (const int connection : open_connections_) shutdown(connection, SHUT_RDWR);
  }
  for (auto& handler : handlers_) handler.join();
  close(listener_);
  close(wake_[0]);
  close(wake_[1]);
}

void PageServer::serve() {
  for (;;) {
    std::array<pollfd, 2> fds{{{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}}};
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    // The wake pipe is checked first, so the destructor's write ends the loop even with a
    // connection pending.
    if ((fds[1].revents & POLLIN) != 0) return;
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    {
      const std::lock_guard lock(mutex_);
      open_connections_.push_back(connection);
    }
    handlers_.emplace_back([this, connection] {
      answer(connection);
      // Removing and closing under the lock keeps the destructor from shutting down a descriptor
      // that is already closed.
      const std::lock_guard lock(mutex_);
      std::erase(open_connections_, connection);
      close(connection);
    });
  }
}

void PageServer::answer(int connection) {
  const auto request = read_request(connection);
  if (!request) return;
  const auto& [head, body] = *request;
  if (head.starts_with("POST /report ")) {
    // Parsing does not throw; a report that is not a JSON object is kept but never matched by
    // wait_for_report.
    Json report = Json::parse(body, nullptr, false);
    {
      const std::lock_guard lock(mutex_);
      reports_.push_back(std::move(report));
    }
    changed_.notify_all();
    send_all(connection, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    return;
  }
  send_all(connection,
           "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
           "Cache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
               std::to_string(page_.size()) + "\r\n\r\n" + page_);
}

Json PageServer::wait_for_report(const std::string& kind) {
  std::unique_lock lock(mutex_);
  Json found;
  // Each wakeup rescans the queue and removes the first report of this kind, so each report is
  // taken once. On timeout the test fails and the throw ends it.
  const bool ok = changed_.wait_for(lock, kDeadline, [&] {
    for (auto it = reports_.begin(); it != reports_.end(); ++it) {
      if (it->is_object() && it->value("kind", "") == kind) {
        found = std::move(*it);
        reports_.erase(it);
        return true;
      }
    }
    return false;
  });
  if (!ok) {
    ADD_FAILURE() << "no " << kind << " report from the page at " << origin();
    throw std::runtime_error("no such report");
  }
  return found.value("data", Json());
}

}  // namespace shell::testing
