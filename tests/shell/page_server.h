#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/app_handle.h"

namespace shell::testing {

// A loopback HTTP server for remote pages: GET serves `page` for every path, POST /report
// collects the JSON body the page sent.
class PageServer {
 public:
  // Port 0 picks a free port.
  PageServer(std::uint16_t port, std::string page);
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;
  ~PageServer();

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The first report of this kind not yet taken; fails the test after the deadline.
  Json wait_for_report(const std::string& kind);

 private:
  void serve();
  void answer(int connection);

  std::string page_;
  int listener_ = -1;
  std::array<int, 2> wake_{-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> handlers_;  // one per connection: a browser may open one and wait
  std::mutex mutex_;
  std::vector<int> open_connections_;
  std::condition_variable changed_;
  std::vector<Json> reports_;
};

}  // namespace shell::testing
