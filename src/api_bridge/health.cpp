/*
 * Turns an engine's health answer into a Health value and judges it: parse_health_envelope reads
 * the JSON body, is_expected_health compares app name and version, and health_check chains one GET
 * through both, giving false at the first step that fails.
 */
#include "api_bridge/health.h"

#include "platform/strict_json.h"

namespace morvane::api_bridge {

std::expected<HealthEnvelope, std::string> parse_health_envelope(std::string_view body) {
  const auto envelope = platform::JsonRecord::parse(body);
  if (!envelope) return std::unexpected(envelope.error());
  // Each step hands back the parser's own error text unchanged, so a caller sees which member
  // failed; as the tests show, a null or non-object data fails here.
  const auto data = envelope->required<platform::JsonRecord>("data");
  if (!data) return std::unexpected(data.error());
  auto app = data->required<std::string>("app");
  if (!app) return std::unexpected(app.error());
  // An absent or null bundleVersion gives an empty optional, not an error; only a value of another
  // type, such as 140, fails.
  auto version = data->optional<std::string>("bundleVersion");
  if (!version) return std::unexpected(version.error());
  return HealthEnvelope{Health{std::move(*app), std::move(*version)}};
}

bool is_expected_health(const Health& health, std::string_view version) {
  // An empty optional never equals a string, so an engine reporting no version is never accepted.
  return health.app == kExpectedApp && health.bundleVersion == version;
}

std::expected<platform::HttpClient, std::string> make_health_client() {
  return platform::HttpClient::create({.total_timeout = kHealthRequestTimeout,
                                       .use_proxy = false,
                                       .protocols = "http",
                                       .redirect_protocols = "http",
                                       .max_redirects = 0,
                                       .extra_ca_pem = ""});
}

bool health_check(platform::HttpClient& client, const std::string& url, std::string_view version) {
  const auto response = client.get(url);
  // A transport failure or any status outside 200 to 299 is rejected before the body is parsed.
  if (!response || response->status < 200 || response->status > 299) return false;
  const auto envelope = parse_health_envelope(response->body);
  return envelope && is_expected_health(envelope->data, version);
}

}  // namespace morvane::api_bridge
