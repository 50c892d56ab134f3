#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.h"

namespace morvane::api_bridge {

inline constexpr std::chrono::milliseconds kHealthRequestTimeout{800};
inline constexpr std::string_view kExpectedApp = "morvane";

// What the engine says about itself at /api/health.
struct Health {
  std::string app;
  std::optional<std::string> bundleVersion;  // absent and null alike: not reported
};

// The body of a health answer.
struct HealthEnvelope {
  Health data;
};

std::expected<HealthEnvelope, std::string> parse_health_envelope(std::string_view body);

// The answer of the engine of `version`, and of nothing else.
bool is_expected_health(const Health& health, std::string_view version);

// A plain-HTTP client for health requests: each request ends after kHealthRequestTimeout in all,
// never goes through a proxy and never follows a redirect.
std::expected<platform::HttpClient, std::string> make_health_client();

// One GET of `url`: true when it brings a 2xx answer from the engine of `version`.
bool health_check(platform::HttpClient& client, const std::string& url, std::string_view version);

}  // namespace morvane::api_bridge
