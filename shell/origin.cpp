#include "shell/origin.h"

#include <glib.h>

#include <memory>

namespace shell {
namespace {

int default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return -1;
}

}  // namespace

std::optional<std::string> origin_of(std::string_view url) {
  const std::string text(url);
  std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(
      g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr), &g_uri_unref);
  if (!uri) return std::nullopt;
  const char* host = g_uri_get_host(uri.get());
  if (host == nullptr || *host == '\0') return std::nullopt;

  std::unique_ptr<char, decltype(&g_free)> scheme(g_ascii_strdown(g_uri_get_scheme(uri.get()), -1),
                                                  &g_free);
  std::unique_ptr<char, decltype(&g_free)> lower_host(g_ascii_strdown(host, -1), &g_free);
  // GLib strips the brackets of an IPv6 literal; an origin keeps them.
  const std::string_view bare_host = lower_host.get();
  const bool ipv6 = bare_host.find(':') != std::string_view::npos;
  std::string origin = scheme.get();
  origin.append("://").append(ipv6 ? "[" : "").append(bare_host).append(ipv6 ? "]" : "");
  const int port = g_uri_get_port(uri.get());
  if (port != -1 && port != default_port(scheme.get())) {
    origin.append(":").append(std::to_string(port));
  }
  return origin;
}

}  // namespace shell
