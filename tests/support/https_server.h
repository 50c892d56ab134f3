#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace morvane::testing {

// What the server answers on one path, with faults on demand. Unset fields mean a plain,
// honest answer: status, headers, the body with its true Content-Length.
struct Route {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};                                // any bytes
  std::optional<std::filesystem::path> body_file{};  // streamed from disk instead of `body`
  std::optional<std::uint64_t> pattern_size{};       // this many bytes of pattern_bytes(), made
                                                     // while sending (for huge bodies)
  bool chunked = false;                              // no Content-Length: chunked encoding
  std::optional<std::uint64_t> content_length{};     // announced instead of the true length
  std::optional<std::uint64_t> cut_after{};          // close the connection after this many
                                                     // body bytes
  std::chrono::milliseconds head_delay{0};           // read the request, then send nothing
  std::chrono::milliseconds body_delay{0};           // send the headers, then nothing

  static Route redirect(std::string location, int status = 302);
  static Route stall_forever();  // accepts the request and never answers
};

// Byte i of a pattern body is pattern_bytes(i, 1); the pattern never repeats in step with
// power-of-two chunk sizes, so a dropped or repeated chunk shows.
std::string pattern_bytes(std::uint64_t offset, std::size_t count);

struct RecordedRequest {
  std::string method;
  std::string path;                            // with the query, as sent
  std::map<std::string, std::string> headers;  // names in lower case
};

// A real HTTP(S) server on 127.0.0.1, run by Node.js, with a throwaway CA made for it.
// Routes may change while it runs: each request sees the routes set before it was sent.
// Unknown paths answer 404. The server is killed and reaped by the destructor.
class HttpsServer {
 public:
  enum class Scheme { kHttps, kHttp };
  struct Options {
    Scheme scheme = Scheme::kHttps;
    std::uint16_t port = 0;      // 0: any free port
    const TestCa* ca = nullptr;  // null: a fresh CA of the server's own
  };

  HttpsServer();
  explicit HttpsServer(Options options);
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;
  ~HttpsServer();

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:{port}{path}" (or http://)
  std::string url(std::string_view path) const;
  // The CA that issued the server's certificate (empty for plain HTTP), and a file holding it.
  const std::string& ca_pem() const { return ca_pem_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }

  void set_route(const std::string& path, Route route);
  void remove_route(const std::string& path);

  // Every request received so far, in order of arrival (also those still unanswered).
  std::vector<RecordedRequest> requests() const;

 private:
  void write_routes() const;
  void start_node(const std::vector<std::string>& arguments);
  void stop();

  TempDir dir_;
  std::string scheme_;
  std::string ca_pem_;
  std::filesystem::path ca_file_;
  std::map<std::string, Route> routes_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;  // closing it ends the server even if this process dies without the dtor
  std::uint16_t port_ = 0;
};

}  // namespace morvane::testing
