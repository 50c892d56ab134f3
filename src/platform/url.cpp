/*
 * Normalises a URL through libcurl's URL API: the text is set as a whole URL and read back, and
 * any libcurl failure becomes its error string.
 */
#include "platform/url.h"

#include <curl/curl.h>

#include <memory>

namespace morvane::platform {

std::expected<std::string, std::string> parse_url(std::string_view text) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return std::unexpected(curl_url_strerror(CURLUE_OUT_OF_MEMORY));
  // A NUL-terminated copy, since a string_view need not end in one.
  const std::string owned(text);
  if (const auto set = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0); set != CURLUE_OK) {
    return std::unexpected(curl_url_strerror(set));
  }
  char* normalised = nullptr;
  if (const auto got = curl_url_get(url.get(), CURLUPART_URL, &normalised, 0); got != CURLUE_OK) {
    return std::unexpected(curl_url_strerror(got));
  }
  std::string result(normalised);
  curl_free(normalised);
  return result;
}

}  // namespace morvane::platform
