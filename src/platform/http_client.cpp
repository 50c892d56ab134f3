#include "platform/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace morvane::platform {
namespace {

// The largest piece of body handed to a data callback; archive downloads read in this size.
constexpr long kReceiveBufferBytes = 256L * 1024;

struct ReasonPhrase {
  long status;
  std::string_view phrase;
};

// Sorted by status, for the binary search below.
constexpr std::array kReasonPhrases{
    ReasonPhrase{100, "Continue"},
    ReasonPhrase{101, "Switching Protocols"},
    ReasonPhrase{102, "Processing"},
    ReasonPhrase{103, "Early Hints"},
    ReasonPhrase{200, "OK"},
    ReasonPhrase{201, "Created"},
    ReasonPhrase{202, "Accepted"},
    ReasonPhrase{203, "Non-Authoritative Information"},
    ReasonPhrase{204, "No Content"},
    ReasonPhrase{205, "Reset Content"},
    ReasonPhrase{206, "Partial Content"},
    ReasonPhrase{207, "Multi-Status"},
    ReasonPhrase{208, "Already Reported"},
    ReasonPhrase{226, "IM Used"},
    ReasonPhrase{300, "Multiple Choices"},
    ReasonPhrase{301, "Moved Permanently"},
    ReasonPhrase{302, "Found"},
    ReasonPhrase{303, "See Other"},
    ReasonPhrase{304, "Not Modified"},
    ReasonPhrase{305, "Use Proxy"},
    ReasonPhrase{307, "Temporary Redirect"},
    ReasonPhrase{308, "Permanent Redirect"},
    ReasonPhrase{400, "Bad Request"},
    ReasonPhrase{401, "Unauthorized"},
    ReasonPhrase{402, "Payment Required"},
    ReasonPhrase{403, "Forbidden"},
    ReasonPhrase{404, "Not Found"},
    ReasonPhrase{405, "Method Not Allowed"},
    ReasonPhrase{406, "Not Acceptable"},
    ReasonPhrase{407, "Proxy Authentication Required"},
    ReasonPhrase{408, "Request Timeout"},
    ReasonPhrase{409, "Conflict"},
    ReasonPhrase{410, "Gone"},
    ReasonPhrase{411, "Length Required"},
    ReasonPhrase{412, "Precondition Failed"},
    ReasonPhrase{413, "Payload Too Large"},
    ReasonPhrase{414, "URI Too Long"},
    ReasonPhrase{415, "Unsupported Media Type"},
    ReasonPhrase{416, "Range Not Satisfiable"},
    ReasonPhrase{417, "Expectation Failed"},
    ReasonPhrase{418, "I'm a teapot"},
    ReasonPhrase{421, "Misdirected Request"},
    ReasonPhrase{422, "Unprocessable Entity"},
    ReasonPhrase{423, "Locked"},
    ReasonPhrase{424, "Failed Dependency"},
    ReasonPhrase{425, "Too Early"},
    ReasonPhrase{426, "Upgrade Required"},
    ReasonPhrase{428, "Precondition Required"},
    ReasonPhrase{429, "Too Many Requests"},
    ReasonPhrase{431, "Request Header Fields Too Large"},
    ReasonPhrase{451, "Unavailable For Legal Reasons"},
    ReasonPhrase{500, "Internal Server Error"},
    ReasonPhrase{501, "Not Implemented"},
    ReasonPhrase{502, "Bad Gateway"},
    ReasonPhrase{503, "Service Unavailable"},
    ReasonPhrase{504, "Gateway Timeout"},
    ReasonPhrase{505, "HTTP Version Not Supported"},
    ReasonPhrase{506, "Variant Also Negotiates"},
    ReasonPhrase{507, "Insufficient Storage"},
    ReasonPhrase{508, "Loop Detected"},
    ReasonPhrase{510, "Not Extended"},
    ReasonPhrase{511, "Network Authentication Required"},
};
static_assert(std::ranges::is_sorted(kReasonPhrases, {}, &ReasonPhrase::status));

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlPtr = std::unique_ptr<CURL, CurlCleanup>;

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// curl_global_init is not thread-safe; the first client made on any thread runs it.
CURLcode global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// The library's message for the code, followed by the detail it wrote for this transfer when
// that adds something: "Couldn't connect to server: Failed to connect to 127.0.0.1 port 1 ...".
std::string curl_error_text(CURLcode code, const char* detail_buffer) {
  std::string text = curl_easy_strerror(code);
  std::string_view detail(detail_buffer);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) {
    detail.remove_suffix(1);
  }
  if (!detail.empty() && detail != text) {
    text += ": ";
    text += detail;
  }
  return text;
}

std::string openssl_error_text() {
  std::array<char, 256> buffer{};
  ERR_error_string_n(ERR_get_error(), buffer.data(), buffer.size());
  ERR_clear_error();
  return buffer.data();
}

std::expected<std::vector<X509Ptr>, std::string> parse_certificates(std::string_view pem) {
  std::vector<X509Ptr> certificates;
  if (pem.empty()) return certificates;
  ERR_clear_error();
  const std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected("extra CA certificates: " + openssl_error_text());
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certificates.emplace_back(certificate);
  }
  // Running out of PEM blocks is how the loop ends; any other error is a broken certificate.
  const unsigned long last = ERR_peek_last_error();
  if (last != 0 &&
      !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
    return std::unexpected("extra CA certificates: " + openssl_error_text());
  }
  ERR_clear_error();
  if (certificates.empty())
    return std::unexpected("extra CA certificates: no PEM certificate found");
  return certificates;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

bool contains_ignoring_case(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
    if (equals_ignoring_case(text.substr(at, word.size()), word)) return true;
  }
  return false;
}

// One request in flight: what the header and body callbacks learn, and the caller's callbacks.
// Redirects and interim (1xx) answers each bring their own header block; only the final block
// describes the response the caller sees.
class Transfer {
 public:
  Transfer(CURL* curl, bool follows_redirects, const HttpClient::HeadCallback& on_head,
           const HttpClient::DataCallback& on_data)
      : curl_(curl), follows_redirects_(follows_redirects), on_head_(on_head), on_data_(on_data) {}

  static std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Transfer*>(self)->header_line({data, size * count});
  }
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Transfer*>(self)->body({data, size * count});
  }

  // Delivers the head to the caller if no body did so (an empty body, a 204).
  bool finish() { return deliver_head(); }

  const HttpResponse& response() const { return response_; }
  const std::optional<std::string>& abort_text() const { return abort_text_; }

 private:
  std::size_t header_line(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      block_ = {};
    } else if (trim(line).empty()) {
      const bool aborted = block_.looks_final(status(), follows_redirects_) && !deliver_head();
      return aborted ? 0 : line.size();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      block_.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return line.size();
  }

  std::size_t body(std::string_view chunk) {
    if (!deliver_head()) return CURL_WRITEFUNC_ERROR;
    if (!guarded(on_data_, chunk)) return CURL_WRITEFUNC_ERROR;
    return chunk.size();
  }

  bool deliver_head() {
    if (head_delivered_) return true;
    head_delivered_ = true;
    response_.status = status();
    response_.status_text = http_status_text(response_.status);
    response_.content_length = block_.chunked ? std::nullopt : block_.content_length;
    return guarded(on_head_, std::as_const(response_));
  }

  // Runs a caller's callback. An exception must not unwind through the library's C frames, so
  // it becomes the abort text like any error the callback returns.
  template <typename Callback, typename Argument>
  bool guarded(const Callback& callback, const Argument& argument) {
    if (!callback) return true;
    try {
      abort_text_ = callback(argument);
    } catch (const std::exception& error) {
      abort_text_ = error.what();
    }
    return !abort_text_.has_value();
  }

  long status() const {
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  struct HeaderBlock {
    std::optional<std::uint64_t> content_length;
    bool chunked = false;
    bool has_location = false;

    void add(std::string_view name, std::string_view value) {
      if (equals_ignoring_case(name, "Content-Length")) {
        std::uint64_t length = 0;
        const auto [end, error] =
            std::from_chars(value.data(), value.data() + value.size(), length);
        if (error == std::errc() && end == value.data() + value.size()) content_length = length;
      } else if (equals_ignoring_case(name, "Transfer-Encoding")) {
        chunked = contains_ignoring_case(value, "chunked");
      } else if (equals_ignoring_case(name, "Location")) {
        has_location = true;
      }
    }

    // Interim answers and redirects that will be followed are not the caller's response. If a
    // redirect turns out not to be followed, its body (or the end of the transfer) still
    // delivers the head.
    bool looks_final(long status, bool follows_redirects) const {
      if (status < 200) return false;
      return !(follows_redirects && has_location && status >= 300 && status < 400);
    }
  };

  CURL* curl_;
  bool follows_redirects_;
  const HttpClient::HeadCallback& on_head_;
  const HttpClient::DataCallback& on_data_;
  HeaderBlock block_;
  HttpResponse response_;
  bool head_delivered_ = false;
  std::optional<std::string> abort_text_;
};

}  // namespace

std::string http_status_text(long status) {
  const auto* const found =
      std::ranges::lower_bound(kReasonPhrases, status, {}, &ReasonPhrase::status);
  std::string text = std::to_string(status);
  if (found != kReasonPhrases.end() && found->status == status) {
    text += ' ';
    text += found->phrase;
  }
  return text;
}

struct HttpClient::State {
  CurlPtr curl;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  std::vector<X509Ptr> extra_ca;
  bool follows_redirects = false;
  std::string build_error;  // set when the handle could not be built

  explicit State(const HttpSettings& settings) {
    if (auto built = build(settings); !built) {
      curl.reset();
      build_error = std::move(built.error());
    }
  }

  std::expected<void, std::string> build(const HttpSettings& settings) {
    if (const CURLcode init = global_init(); init != CURLE_OK) {
      return std::unexpected(curl_easy_strerror(init));
    }
    curl.reset(curl_easy_init());
    if (!curl) return std::unexpected(curl_easy_strerror(CURLE_FAILED_INIT));
    auto certificates = parse_certificates(settings.extra_ca_pem);
    if (!certificates) return std::unexpected(std::move(certificates.error()));
    extra_ca = std::move(*certificates);
    follows_redirects = settings.max_redirects > 0;

    CURLcode result = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
      if (result == CURLE_OK) result = curl_easy_setopt(curl.get(), option, value);
    };
    set(CURLOPT_ERRORBUFFER, error_buffer.data());
    // Time-outs are enforced with the monotonic clock, not with SIGALRM, which would hit
    // whichever thread happens to run.
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()));
    set(CURLOPT_PROTOCOLS_STR, settings.protocols.c_str());
    set(CURLOPT_REDIR_PROTOCOLS_STR, settings.redirect_protocols.c_str());
    set(CURLOPT_FOLLOWLOCATION, follows_redirects ? 1L : 0L);
    set(CURLOPT_MAXREDIRS, settings.max_redirects);
    set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    // A proxy's CONNECT answer is not the server's; keep it away from the header parser.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!settings.use_proxy) {
      set(CURLOPT_PROXY, "");
      set(CURLOPT_NOPROXY, "*");
    }
    if (!extra_ca.empty()) {
      // Added to the store after the system roots are loaded, so both are trusted; a CA blob
      // option would replace the system roots instead.
      set(CURLOPT_SSL_CTX_FUNCTION, &State::add_extra_ca);
      set(CURLOPT_SSL_CTX_DATA, this);
    }
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header_line);
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    if (result != CURLE_OK) return std::unexpected(curl_easy_strerror(result));
    return {};
  }

  static CURLcode add_extra_ca(CURL* /*curl*/, void* ssl_ctx, void* self) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (const auto& certificate : static_cast<State*>(self)->extra_ca) {
      // A certificate the store already holds is not an error; a real failure shows up as a
      // verification error of the connection, which names the problem better.
      X509_STORE_add_cert(store, certificate.get());
    }
    ERR_clear_error();
    return CURLE_OK;
  }

  std::expected<HttpResponse, std::string> perform(const std::string& url,
                                                   const HeadCallback& on_head,
                                                   const DataCallback& on_data) {
    if (!curl) return std::unexpected(build_error);
    Transfer transfer(curl.get(), follows_redirects, on_head, on_data);
    error_buffer.fill('\0');
    CURLcode result = curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    if (result == CURLE_OK) result = curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &transfer);
    if (result == CURLE_OK) result = curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
    if (result == CURLE_OK) result = curl_easy_perform(curl.get());
    if (transfer.abort_text()) return std::unexpected(*transfer.abort_text());
    if (result != CURLE_OK) return std::unexpected(curl_error_text(result, error_buffer.data()));
    if (!transfer.finish()) return std::unexpected(*transfer.abort_text());
    return transfer.response();
  }
};

std::expected<HttpClient, std::string> HttpClient::create(HttpSettings settings) {
  HttpClient client(std::move(settings));
  if (!client.state_->curl) return std::unexpected(client.state_->build_error);
  return client;
}

HttpClient::HttpClient(HttpSettings settings) : state_(std::make_unique<State>(settings)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

std::expected<HttpResponse, std::string> HttpClient::get(const std::string& url) {
  std::string body;
  auto response = state_->perform(url, {}, [&body](std::string_view chunk) {
    body.append(chunk);
    return std::optional<std::string>();
  });
  if (response) response->body = std::move(body);
  return response;
}

std::expected<HttpResponse, std::string> HttpClient::get_streaming(const std::string& url,
                                                                   const HeadCallback& on_head,
                                                                   const DataCallback& on_data) {
  return state_->perform(url, on_head, on_data);
}

}  // namespace morvane::platform
