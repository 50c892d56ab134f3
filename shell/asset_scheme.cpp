/*
 * Serves the embedded pages to WebKit under a custom URI scheme and turns relative page paths into
 * URLs under the app origin. register_asset_scheme hands WebKit a heap copy of the table, and
 * WebKit calls serve for each request on the scheme. serve unescapes the path, looks it up only
 * for requests whose origin is kAppOrigin, decompresses the asset and passes the bytes to respond,
 * which wraps them in a memory stream with status and content type. A missing asset is answered
 * with 404; a corrupt one is logged and answered with 500.
 */
#include "shell/asset_scheme.h"

#include <libsoup/soup.h>

#include <memory>

#include "shell/logging.h"
#include "shell/origin.h"

namespace shell {
namespace {

// Frees glib-allocated strings with g_free on scope exit, including when they are null.
template <typename T>
using GOwned = std::unique_ptr<T, decltype(&g_free)>;

void respond(WebKitURISchemeRequest* request, int status, const char* reason,
             std::string_view mime_type, std::string body) {
  // Taken before the move below empties `body`.
  const auto size = static_cast<gint64>(body.size());
  // The string lives on the heap so the bytes outlive this function; the GBytes free function
  // deletes it when the last reference to the bytes is dropped.
  auto* bytes = new std::string(std::move(body));
  GBytes* data = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer owned) { delete static_cast<std::string*>(owned); },
      bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, status, reason);
  const std::string type(mime_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // Scripts read the type from the headers (fetch), the loader from the content type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Only this function's own references are released here.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

void serve(WebKitURISchemeRequest* request, gpointer table) {
  const auto& assets = *static_cast<const AssetTable*>(table);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A null path gives a null key, which skips the lookup and ends in 404. Unescaping
  // "/sub%20dir/a.html" gives "/sub dir/a.html", the key form with a leading slash.
  const GOwned<char> key(path == nullptr ? nullptr : g_uri_unescape_string(path, nullptr), &g_free);
  // The lookup runs only when the request's origin equals kAppOrigin; a request from any other
  // origin on this scheme gets the 404 below.
  const Asset* asset = origin_of(uri) == kAppOrigin && key ? assets.find(key.get()) : nullptr;
  if (asset == nullptr) {
    respond(request, 404, "Not Found", "text/plain", "not found");
    return;
  }
  auto bytes = decompress(*asset);
  if (!bytes) {
    // The same error text is logged and sent as the response body.
    log_record(LogLevel::Error, bytes.error());
    respond(request, 500, "Internal Server Error", "text/plain", bytes.error());
    return;
  }
  respond(request, 200, "OK", asset->mime_type, std::move(*bytes));
}

}  // namespace

std::string resolve_page_url(std::string_view url) {
  std::string text(url);
  if (g_uri_peek_scheme(text.c_str()) != nullptr) return text;
  const std::string base = std::string(kAppOrigin) + "/";
  const GOwned<char> resolved(
      g_uri_resolve_relative(base.c_str(), text.c_str(), G_URI_FLAGS_ENCODED, nullptr), &g_free);
  return resolved ? std::string(resolved.get()) : base;
}

void register_asset_scheme(WebKitWebContext* context, const AssetTable& assets) {
  // The destroy notify deletes the copy, so the caller's table may go away. The copy still only
  // views the caller's entries, so those must outlive the context.
  webkit_web_context_register_uri_scheme(
      context, kAssetScheme, serve, new AssetTable(assets),
      [](gpointer table) { delete static_cast<AssetTable*>(table); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
}

}  // namespace shell
