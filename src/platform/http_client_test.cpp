/*
 * Drives HttpClient's plain and streaming GET against a local test server whose routes script the
 * status, body, chunking, delays and cut-offs, plus raw loopback sockets for refused, unanswered
 * and proxied connections. Each test builds a client from HttpSettings, usually through trusting()
 * so the server's test CA verifies, or plain_http() to allow unencrypted http, and then checks the
 * returned expected value. On success it checks the response fields. On failure it checks that the
 * error text begins with libcurl's wording. The server's request log lets redirect and scheme
 * tests count what actually arrived, and StreamLog records the streaming callbacks so their order,
 * sizes and aborts can be checked.
 */
#include "platform/http_client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace morvane::platform {
namespace {

using morvane::testing::HttpsServer;
using morvane::testing::pattern_bytes;
using morvane::testing::Route;
using morvane::testing::ScopedEnv;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Scheme = HttpsServer::Scheme;

// Upper bound checked on every chunk handed to a streaming data callback: 256 * 1024 = 262144
// bytes.
constexpr std::size_t kReceiveBuffer = 256UL * 1024;
// Long enough for a loaded machine to finish an honest exchange, short enough to keep the
// fault cases quick.
constexpr std::chrono::milliseconds kShortTimeout{1500};

// Only extra_ca_pem is overwritten, with the server's CA, so certificate verification against the
// test server succeeds while every other field passed in is kept.
HttpSettings trusting(const HttpsServer& server, HttpSettings settings = {}) {
  settings.extra_ca_pem = server.ca_pem();
  return settings;
}

// Narrows the allowed schemes to unencrypted http, which a default-built client refuses.
HttpSettings plain_http(HttpSettings settings = {}) {
  settings.protocols = "http";
  return settings;
}

// Port 0 lets bind pick a free port. Both address and port are stored in network byte order, as
// the socket calls expect.
sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// A TCP listener on loopback that never accepts: the kernel completes connections into its
// backlog, so "was anything connected?" is a poll without waiting.
class SilentListener {
 public:
  // The kernel chooses the port at bind, and getsockname reads it back. If any step fails the
  // constructor throws rather than leave a listener with an unknown port.
  explicit SilentListener(int backlog = 16) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = loopback_address(0);
    socklen_t length = sizeof(address);
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    if (fd_ < 0 || bind(fd_, generic, length) != 0 || listen(fd_, backlog) != 0 ||
        getsockname(fd_, generic, &length) != 0) {
      throw std::runtime_error("listener setup failed");
    }
    // sin_port comes back in network order and is converted before use in URLs.
    port_ = ntohs(address.sin_port);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  // Closing the socket frees the port, and any connections still queued in the backlog are dropped
  // with it.
  ~SilentListener() { close(fd_); }

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A zero timeout makes poll return at once. A listening socket reports POLLIN when a completed
  // connection waits in the accept queue, and since nothing accepts, that connection stays there
  // for the test to see.
  bool contacted() const {
    pollfd pending{.fd = fd_, .events = POLLIN, .revents = 0};
    return poll(&pending, 1, 0) == 1;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// A loopback port with nothing listening on it.
std::uint16_t refusing_port() {
  // The listener closes when this returns, so the port was just bound and now has nothing
  // listening: connects to it are refused.
  const SilentListener listener;
  return listener.port();
}

// Known codes give "code phrase". Codes without a standard phrase (299, 599, 0) give the number
// alone, while 100 and 511 show that phrases exist at both ends of the range.
TEST(HttpStatusText, StandardPhraseOrCodeAlone) {
  struct Case {
    long status;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {206, "206 Partial Content"},
      {301, "301 Moved Permanently"},
      {308, "308 Permanent Redirect"},
      {404, "404 Not Found"},
      {429, "429 Too Many Requests"},
      {503, "503 Service Unavailable"},
      {100, "100 Continue"},
      {511, "511 Network Authentication Required"},
      {299, "299"},
      {599, "599"},
      {0, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(http_status_text(c.status), c.text);
}

// An error status is still a successful response: the expected value holds the status, the phrase
// and the body, and only transport failures become errors. One client serves every case.
TEST(HttpClientGet, StatusReasonAndBodyWhateverTheStatus) {
  HttpsServer server;
  struct Case {
    int status;
    std::string body;
    std::string_view status_text;
  };
  const std::vector<Case> cases = {
      {200, "{\"ok\":true}", "200 OK"},
      {204, "", "204 No Content"},
      {404, "not here", "404 Not Found"},
      {503, "warming up", "503 Service Unavailable"},
      {599, "odd", "599"},
  };
  HttpClient client(trusting(server));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string path = "/status/" + std::to_string(c.status);
    server.set_route(path, Route{.status = c.status, .body = c.body});
    const auto response = client.get(server.url(path));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->status_text, c.status_text);
    EXPECT_EQ(response->body, c.body);
  }
}

// content_length mirrors a Content-Length header. A chunked reply has none, so it is nullopt even
// though the whole 300000-byte body arrives, while an empty route yields 0, not nullopt.
TEST(HttpClientGet, ContentLengthOnlyWhenAnnounced) {
  HttpsServer server;
  const std::string body = pattern_bytes(0, 300000);
  struct Case {
    std::string_view name;
    Route route;
    std::optional<std::uint64_t> length;
  };
  const std::vector<Case> cases = {
      {"announced", Route{.body = body}, body.size()},
      {"chunked", Route{.body = body, .chunked = true}, std::nullopt},
      {"empty", Route{}, 0},
  };
  HttpClient client(trusting(server));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_route("/body", c.route);
    const auto response = client.get(server.url("/body"));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->content_length, c.length);
    EXPECT_EQ(response->body, c.route.body);
  }
}

TEST(HttpClientGet, BrokenTransfersFailWithTheLibraryText) {
  HttpsServer server;
  struct Case {
    std::string_view name;
    Route route;
    std::string_view error_start;
  };
  // The wording comes from libcurl. With 100 bytes announced and 10 sent, the first case expects
  // 100 - 10 = 90 bytes remaining, and both stall cases end on the total timeout.
  const std::vector<Case> cases = {
      {"body shorter than announced",
       Route{.body = std::string(10, 'x'), .content_length = 100, .cut_after = 10},
       "Transferred a partial file: transfer closed with 90 bytes remaining to read"},
      {"chunked body cut", Route{.body = std::string(1000, 'x'), .chunked = true, .cut_after = 400},
       "Transferred a partial file: transfer closed with outstanding read data remaining"},
      {"headers then silence", Route{.body = "late", .body_delay = std::chrono::hours(1)},
       "Timeout was reached: Operation timed out after"},
      {"request never answered", Route::stall_forever(),
       "Timeout was reached: Operation timed out after"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_route("/fault", c.route);
    // A fresh client per case with kShortTimeout ends the hour-long delay and the endless stall
    // after about 1.5 seconds.
    HttpClient client(trusting(server, {.total_timeout = kShortTimeout}));
    const auto response = client.get(server.url("/fault"));
    ASSERT_FALSE(response);
    EXPECT_THAT(response.error(), StartsWith(std::string(c.error_start)));
  }
}

// The refused port is known only after refusing_port() returns, so the expected text is built from
// it, showing that the error names both address and port.
TEST(HttpClientGet, RefusedConnectionNamesTheAddress) {
  const std::uint16_t port = refusing_port();
  HttpClient client(plain_http());
  const auto response = client.get("http://127.0.0.1:" + std::to_string(port) + "/api/health");
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error(), StartsWith("Couldn't connect to server: Failed to connect to "
                                           "127.0.0.1 port " +
                                           std::to_string(port)));
}

TEST(HttpClientGet, ConnectTimeoutBoundsAnUnansweredConnect) {
  // A listener whose accept queue is full: the kernel drops further connection attempts, so a
  // connect neither succeeds nor is refused.
  const SilentListener listener(0);
  // The four non-blocking connects occupy the zero-length queue before the client tries, so its
  // own attempt gets no answer.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback_address(listener.port());
    // Non-blocking: "in progress" is as good as done for filling the queue.
    (void)connect(fillers.back(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  }
  // The total limit only guards the test; the connect limit must be the one that fires.
  HttpClient client(plain_http({.connect_timeout = std::chrono::milliseconds(300),
                                .total_timeout = std::chrono::seconds(60)}));
  const auto response = client.get(listener.url() + "/");
  // The fillers are closed only after the request, so the queue stays full for the whole attempt.
  for (const int filler : fillers) close(filler);
  ASSERT_FALSE(response);
  // libcurl words the same connect time-out in two ways, depending on where it caught it.
  EXPECT_THAT(response.error(),
              AnyOf(StartsWith("Timeout was reached: Failed to connect to 127.0.0.1 port " +
                               std::to_string(listener.port()) + " after "),
                    StartsWith("Timeout was reached: Connection timeout after ")));
}

// Alternates failures and successes on one client: refused, 200, 404, chunked, refused again. This
// shows that a chunked reply reports no length after an announced one, and that a later failure is
// still reported after successes.
TEST(HttpClientGet, OneClientServesManyRequestsWithoutStaleState) {
  HttpsServer server(HttpsServer::Options{.scheme = Scheme::kHttp});
  server.set_route("/ok", Route{.body = "fine"});
  server.set_route("/missing", Route{.status = 404, .body = "gone"});
  server.set_route("/stream", Route{.body = "chunks", .chunked = true});
  const std::string refused = "http://127.0.0.1:" + std::to_string(refusing_port()) + "/";
  HttpClient client(plain_http({.total_timeout = kShortTimeout}));

  EXPECT_FALSE(client.get(refused));
  const auto ok = client.get(server.url("/ok"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->body, "fine");
  const auto missing = client.get(server.url("/missing"));
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->status_text, "404 Not Found");
  EXPECT_EQ(missing->body, "gone");
  const auto streamed = client.get(server.url("/stream"));
  ASSERT_TRUE(streamed) << streamed.error();
  EXPECT_EQ(streamed->content_length, std::nullopt);
  EXPECT_EQ(streamed->body, "chunks");
  const auto refused_again = client.get(refused);
  ASSERT_FALSE(refused_again);
  EXPECT_THAT(refused_again.error(), StartsWith("Couldn't connect to server"));
}

// A CA placed after an unrelated one still verifies, so every certificate in the PEM text is used.
// An empty extra PEM leaves only the system roots, which do not include the test CA.
TEST(HttpClientTls, ServerCertificateMustChainToATrustedRoot) {
  HttpsServer server;
  server.set_route("/manifest.json", Route{.body = "{}"});
  const std::string other_ca = morvane::testing::TestCa::create().certificate_pem();
  struct Case {
    std::string_view name;
    std::string extra_ca_pem;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"test CA added", server.ca_pem(), true},
      {"test CA after an unrelated one", other_ca + server.ca_pem(), true},
      {"system roots only", "", false},
      {"unrelated CA only", other_ca, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client({.extra_ca_pem = c.extra_ca_pem});
    const auto response = client.get(server.url("/manifest.json"));
    if (c.trusted) {
      ASSERT_TRUE(response) << response.error();
      EXPECT_EQ(response->body, "{}");
    } else {
      ASSERT_FALSE(response);
      EXPECT_THAT(response.error(), HasSubstr("SSL certificate problem"));
    }
  }
}

TEST(HttpClientTls, UnusableExtraCertificatesFailTheBuild) {
  const std::string good = morvane::testing::TestCa::create().certificate_pem();
  std::string corrupt = good;
  // Overwrites 20 characters of the certificate body, starting 10 past the first newline, so the
  // BEGIN line stays intact while the encoded content is damaged.
  corrupt.replace(corrupt.find('\n') + 10, 20, std::string(20, '!'));
  struct Case {
    std::string_view name;
    std::string pem;
  };
  const std::vector<Case> cases = {
      {"no PEM block", "not a certificate"},
      {"damaged body", corrupt},
      {"damaged second certificate", good + corrupt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // create() reports a bad CA bundle at build time, with the prefix checked below. A good first
    // certificate followed by a damaged one still fails the whole bundle.
    const auto built = HttpClient::create({.extra_ca_pem = c.pem});
    ASSERT_FALSE(built);
    EXPECT_THAT(built.error(), StartsWith("extra CA certificates: "));
    // A client made with the constructor reports the same text on every request.
    HttpClient client({.extra_ca_pem = c.pem});
    // The expected text equals the build error exactly, which shows the failure is the stored CA
    // error and no connection error from the unreachable port 1.
    const auto response = client.get("https://127.0.0.1:1/");
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), built.error());
  }
  // A valid PEM and an empty string both build a client.
  EXPECT_TRUE(HttpClient::create({.extra_ca_pem = good}));
  EXPECT_TRUE(HttpClient::create({.extra_ca_pem = ""}));
}

// Routes /hop/0 .. /hop/{count-1}, each redirecting to the next, the last to /landing.
void add_redirect_chain(HttpsServer& server, int count) {
  for (int hop = 0; hop < count; ++hop) {
    // With count 3 the chain is /hop/0 → /hop/1 → /hop/2 → /landing.
    const std::string next = hop + 1 < count ? "/hop/" + std::to_string(hop + 1) : "/landing";
    // The status alternates with hop parity: even hops answer 301, odd hops 302, so both kinds are
    // followed.
    server.set_route("/hop/" + std::to_string(hop), Route::redirect(next, 301 + (hop % 2)));
  }
  server.set_route("/landing", Route{.body = "landed"});
}

// Ten hops plus the landing page make eleven requests in order, each seen by the server, which
// shows a chain of ten redirects is within the client's limit.
TEST(HttpClientRedirects, FollowsUpToTheLimit) {
  HttpsServer server;
  add_redirect_chain(server, 10);
  HttpClient client(trusting(server));
  const auto response = client.get(server.url("/hop/0"));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "landed");
  std::vector<std::string> paths;
  for (const auto& request : server.requests()) paths.push_back(request.path);
  EXPECT_THAT(paths,
              ::testing::ElementsAre("/hop/0", "/hop/1", "/hop/2", "/hop/3", "/hop/4", "/hop/5",
                                     "/hop/6", "/hop/7", "/hop/8", "/hop/9", "/landing"));
}

// With eleven hops the client fetches /hop/0 to /hop/10, eleven requests, then refuses to follow
// the last redirect, so /landing is never requested.
TEST(HttpClientRedirects, RefusesTheEleventh) {
  HttpsServer server;
  add_redirect_chain(server, 11);
  HttpClient client(trusting(server));
  const auto response = client.get(server.url("/hop/0"));
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error(), StartsWith("Number of redirects hit maximum amount"));
  EXPECT_EQ(server.requests().size(), 11U);
}

// With max_redirects 0 the 301 is returned as a successful response and the target is never
// fetched.
TEST(HttpClientRedirects, NotFollowedWhenDisabled) {
  HttpsServer server;
  add_redirect_chain(server, 1);
  HttpClient client(trusting(server, {.max_redirects = 0}));
  const auto response = client.get(server.url("/hop/0"));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status_text, "301 Moved Permanently");
  EXPECT_EQ(server.requests().size(), 1U);
}

// A redirect is followed only when its scheme is in both protocols and redirect_protocols. The ftp
// target points at a refusing port, so following it would give a connect error rather than
// "Unsupported protocol".
TEST(HttpClientRedirects, OnlyAllowedSchemes) {
  HttpsServer server;
  HttpsServer plain(HttpsServer::Options{.scheme = Scheme::kHttp});
  plain.set_route("/archive.zip", Route{.body = "zip bytes"});
  struct Case {
    std::string_view name;
    std::string location;
    HttpSettings settings;
    bool followed;
  };
  const std::vector<Case> cases = {
      {"to a local file", "file:///etc/passwd", {}, false},
      {"to ftp", "ftp://127.0.0.1:" + std::to_string(refusing_port()) + "/archive.zip", {}, false},
      {"to plain http", plain.url("/archive.zip"), {.protocols = "http,https"}, true},
      {"to plain http when only https may be used", plain.url("/archive.zip"), {}, false},
      {"to plain http when only https may follow",
       plain.url("/archive.zip"),
       {.protocols = "http,https", .redirect_protocols = "https"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the /moved route and builds its own client, because the settings differ
    // per case.
    server.set_route("/moved", Route::redirect(c.location));
    HttpClient client(trusting(server, c.settings));
    const auto response = client.get(server.url("/moved"));
    if (c.followed) {
      ASSERT_TRUE(response) << response.error();
      EXPECT_EQ(response->body, "zip bytes");
    } else {
      ASSERT_FALSE(response);
      EXPECT_THAT(response.error(), StartsWith("Unsupported protocol"));
    }
  }
}

// A default client rejects http, file and ftp before connecting. The ftp URL points at the http
// server's port, so an empty request log shows nothing was sent anywhere.
TEST(HttpClientProtocols, FirstRequestLimitedToAllowedSchemes) {
  HttpsServer plain(HttpsServer::Options{.scheme = Scheme::kHttp});
  plain.set_route("/manifest.json", Route{.body = "{}"});
  struct Case {
    std::string_view name;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"plain http", plain.url("/manifest.json")},
      {"local file", "file:///etc/passwd"},
      {"ftp", "ftp://127.0.0.1:" + std::to_string(plain.port()) + "/manifest.json"},
  };
  HttpClient client;  // the defaults: https only
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = client.get(c.url);
    ASSERT_FALSE(response);
    EXPECT_THAT(response.error(), StartsWith("Unsupported protocol"));
  }
  EXPECT_TRUE(plain.requests().empty());
}

// NO_PROXY and no_proxy are cleared so loopback targets are not exempted from the proxy. Each
// variable is paired with a scheme it applies to, and ALL_PROXY covers either.
TEST(HttpClientProxy, EnvironmentProxyUsedUnlessDisabled) {
  HttpsServer secure;
  HttpsServer plain(HttpsServer::Options{.scheme = Scheme::kHttp});
  secure.set_route("/api/health", Route{.body = "secure"});
  plain.set_route("/api/health", Route{.body = "plain"});
  const ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  const ScopedEnv no_proxy_lower("no_proxy", std::nullopt);
  struct Case {
    std::string_view variable;
    const HttpsServer* server;
    std::string_view body;
  };
  const std::vector<Case> cases = {
      {"http_proxy", &plain, "plain"},    {"HTTPS_PROXY", &secure, "secure"},
      {"https_proxy", &secure, "secure"}, {"ALL_PROXY", &plain, "plain"},
      {"all_proxy", &secure, "secure"},
  };
  for (const auto& c : cases) {
    for (const bool use_proxy : {false, true}) {
      SCOPED_TRACE(std::string(c.variable) + (use_proxy ? " honoured" : " ignored"));
      // A fresh listener per iteration makes contacted() reflect only this request. As a proxy it
      // accepts nothing, so a proxied request fails on kShortTimeout and only a direct one
      // succeeds.
      const SilentListener proxy;
      const ScopedEnv variable(std::string(c.variable), proxy.url());
      HttpSettings settings = trusting(
          *c.server,
          {.total_timeout = kShortTimeout, .use_proxy = use_proxy, .protocols = "http,https"});
      HttpClient client(settings);
      const auto response = client.get(c.server->url("/api/health"));
      EXPECT_EQ(proxy.contacted(), use_proxy);
      if (use_proxy) {
        EXPECT_FALSE(response);
      } else {
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->body, c.body);
      }
    }
  }
}

// Records what a streaming request hands to its callbacks.
struct StreamLog {
  // Every head passed to the head callback, in call order. The streaming tests expect exactly one.
  std::vector<HttpResponse> heads;
  std::vector<std::string> chunks;
  // Concatenates the chunks in arrival order to rebuild the streamed body.
  std::string body() const {
    std::string all;
    for (const auto& chunk : chunks) all += chunk;
    return all;
  }
};

std::expected<HttpResponse, std::string> stream(HttpClient& client, const std::string& url,
                                                StreamLog& log) {
  return client.get_streaming(
      url,
      [&](const HttpResponse& head) {
        // Fails the test if any body bytes arrived before the head.
        EXPECT_TRUE(log.chunks.empty()) << "head after body";
        log.heads.push_back(head);
        // An empty optional from either callback lets the transfer go on.
        return std::optional<std::string>();
      },
      [&](std::string_view chunk) {
        log.chunks.emplace_back(chunk);
        return std::optional<std::string>();
      });
}

TEST(HttpClientStreaming, DeliversEveryByteInOrderAfterTheHead) {
  HttpsServer server;
  // 20 MiB plus 7 bytes = 20971527, so the last chunk is not a round size.
  constexpr std::uint64_t kSize = (20ULL << 20) + 7;
  struct Case {
    std::string_view name;
    Route route;
    std::optional<std::uint64_t> length;
  };
  const std::vector<Case> cases = {
      {"announced", Route{.pattern_size = kSize}, kSize},
      {"chunked", Route{.pattern_size = kSize, .chunked = true}, std::nullopt},
  };
  HttpClient client(trusting(server));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_route("/bundle.zip", c.route);
    StreamLog log;
    const auto response = stream(client, server.url("/bundle.zip"), log);
    ASSERT_TRUE(response) << response.error();
    ASSERT_EQ(log.heads.size(), 1U);
    EXPECT_EQ(log.heads[0].status, 200);
    EXPECT_EQ(log.heads[0].content_length, c.length);
    EXPECT_EQ(response->content_length, c.length);
    // Streamed bytes go only to the callback, so the final response carries an empty body.
    EXPECT_TRUE(response->body.empty());
    for (const auto& chunk : log.chunks) EXPECT_LE(chunk.size(), kReceiveBuffer);
    // Compared through EXPECT_TRUE so a mismatch does not print two 20 MB strings.
    EXPECT_TRUE(log.body() == pattern_bytes(0, kSize)) << "body differs from the pattern";
  }
}

TEST(HttpClientStreaming, HeadDescribesTheFinalResponse) {
  HttpsServer server;
  Route moved = Route::redirect("/landing", 307);
  moved.body = "a redirect with a body of its own";
  server.set_route("/moved", moved);
  server.set_route("/landing", Route{.body = "final"});
  server.set_route("/empty", Route{.status = 204});
  struct Case {
    std::string_view path;
    long status;
    std::optional<std::uint64_t> length;
    std::string_view body;
  };
  // The head describes the response after redirects: the 307's own body is never delivered. An
  // unrouted path gets the server's 9-byte "no route\n" with status 404.
  const std::vector<Case> cases = {
      {"/moved", 200, 5, "final"},
      {"/empty", 204, 0, ""},
      {"/nowhere", 404, 9, "no route\n"},
  };
  HttpClient client(trusting(server));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    StreamLog log;
    const auto response = stream(client, server.url(c.path), log);
    ASSERT_TRUE(response) << response.error();
    ASSERT_EQ(log.heads.size(), 1U);
    EXPECT_EQ(log.heads[0].status, c.status);
    EXPECT_EQ(log.heads[0].status_text, http_status_text(c.status));
    EXPECT_EQ(log.heads[0].content_length, c.length);
    EXPECT_EQ(log.body(), c.body);
  }
}

TEST(HttpClientStreaming, CallbackErrorAbortsWithItsText) {
  HttpsServer server;
  server.set_route("/big", Route{.pattern_size = 8ULL << 20});
  server.set_route("/empty", Route{});
  HttpClient client(trusting(server));

  int data_calls = 0;
  const auto by_data = client.get_streaming(
      server.url("/big"), [](const HttpResponse&) { return std::optional<std::string>(); },
      [&](std::string_view) {
        ++data_calls;
        // The first call returns nullopt to continue and the second returns the message. 8 MiB in
        // chunks of at most 256 KiB guarantees a second call, and no third call follows the abort.
        return data_calls == 2 ? std::optional<std::string>("bundle exceeds maximum size")
                               : std::nullopt;
      });
  ASSERT_FALSE(by_data);
  EXPECT_EQ(by_data.error(), "bundle exceeds maximum size");
  EXPECT_EQ(data_calls, 2);

  // A refusing head callback aborts before any body callback, even for a route whose body is
  // empty.
  for (const std::string_view path : {"/big", "/empty"}) {
    SCOPED_TRACE(path);
    bool data_seen = false;
    const auto by_head = client.get_streaming(
        server.url(path),
        [](const HttpResponse& head) {
          return std::optional<std::string>("bundle HTTP " + head.status_text + " refused");
        },
        [&](std::string_view) {
          data_seen = true;
          return std::optional<std::string>();
        });
    ASSERT_FALSE(by_head);
    EXPECT_EQ(by_head.error(), "bundle HTTP 200 OK refused");
    EXPECT_FALSE(data_seen);
  }

  const auto by_throw = client.get_streaming(
      server.url("/big"), [](const HttpResponse&) { return std::optional<std::string>(); },
      [](std::string_view) -> std::optional<std::string> {
        // The exception's message becomes the error text.
        throw std::runtime_error("disk full");
      });
  ASSERT_FALSE(by_throw);
  EXPECT_EQ(by_throw.error(), "disk full");

  // The client stays usable after an aborted transfer.
  const auto after = client.get(server.url("/empty"));
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->status, 200);
}

TEST(HttpClientStreaming, HeadArrivesBeforeTheBody) {
  HttpsServer server;
  // Headers, including a length of 4 for "late", are sent at once, but the body waits an hour, so
  // the head callback fires and then the total timeout ends the transfer.
  server.set_route("/bundle.zip", Route{.body = "late", .body_delay = std::chrono::hours(1)});
  HttpClient client(trusting(server, {.total_timeout = kShortTimeout}));
  StreamLog log;
  const auto response = stream(client, server.url("/bundle.zip"), log);
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error(), StartsWith("Timeout was reached"));
  ASSERT_EQ(log.heads.size(), 1U);
  EXPECT_EQ(log.heads[0].status, 200);
  EXPECT_EQ(log.heads[0].content_length, 4U);
  EXPECT_TRUE(log.chunks.empty());
}

TEST(HttpClientStreaming, PartialBodyThenTheTransferError) {
  HttpsServer server;
  // The server announces 2 MiB, sends 1 MiB and closes. The first 1 MiB must reach the callback
  // intact before the partial-file error.
  server.set_route("/bundle.zip",
                   Route{.pattern_size = 1 << 20, .content_length = 2 << 20, .cut_after = 1 << 20});
  HttpClient client(trusting(server));
  StreamLog log;
  const auto response = stream(client, server.url("/bundle.zip"), log);
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error(), StartsWith("Transferred a partial file"));
  ASSERT_EQ(log.heads.size(), 1U);
  EXPECT_EQ(log.heads[0].content_length, 2U << 20);
  EXPECT_TRUE(log.body() == pattern_bytes(0, 1 << 20));
}

}  // namespace
}  // namespace morvane::platform
