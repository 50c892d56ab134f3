#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/config.h"

namespace morvane::platform {

struct HttpSettings {
  std::chrono::milliseconds connect_timeout{0};  // 0: the library's default
  std::chrono::milliseconds total_timeout{0};    // 0: no limit
  bool use_proxy = true;  // false: never a proxy, whatever the environment says
  // Schemes any request may use, redirects included, and the narrower set a redirect may lead
  // to. Anything else (file, ftp, ...) is refused, so a URL or Location header from the
  // network can never make the client read local files or speak other protocols. With the
  // defaults every hop is https.
  std::string protocols = "https";
  std::string redirect_protocols = "http,https";
  long max_redirects = 10;  // 0: redirects are not followed but returned as the response
  std::string extra_ca_pem{config::kExtraCaPem};  // trusted in addition to the system store
};

struct HttpResponse {
  long status = 0;
  std::string status_text;                      // "404 Not Found"
  std::optional<std::uint64_t> content_length;  // as announced; empty when not announced
  std::string body;                             // filled by get() only
};

// "{code} {standard reason phrase}", or the code alone when it has no standard phrase.
std::string http_status_text(long status);

// A blocking HTTP(S) GET client. It keeps one connection handle that is reused across
// requests; one thread at a time may use it. A status outside 2xx is a response, not an
// error: callers decide what they accept.
class HttpClient {
 public:
  using HeadCallback = std::function<std::optional<std::string>(const HttpResponse&)>;
  using DataCallback = std::function<std::optional<std::string>(std::string_view)>;

  // Fails when the connection handle cannot be made or extra_ca_pem holds no usable
  // certificate; the constructor would only report that on the first request.
  static std::expected<HttpClient, std::string> create(HttpSettings settings = {});

  // Never throws; a failure to build shows as the error of every request.
  explicit HttpClient(HttpSettings settings = {});
  HttpClient(HttpClient&& other) noexcept;
  HttpClient& operator=(HttpClient&& other) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // The whole body into memory.
  std::expected<HttpResponse, std::string> get(const std::string& url);

  // on_head(response) once, after the final response's headers (redirects already followed);
  // then on_data(chunk) for each piece of the body as it arrives, in order, at most 256 KiB at
  // a time. A text returned by either callback aborts the transfer and is returned unchanged.
  // The returned response has an empty body.
  std::expected<HttpResponse, std::string> get_streaming(const std::string& url,
                                                         const HeadCallback& on_head,
                                                         const DataCallback& on_data);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace morvane::platform
