#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "shell/asset_table.h"

namespace shell {

// The application's own pages live under this scheme and host; their origin is kAppOrigin.
inline constexpr const char* kAssetScheme = "shell";
inline constexpr std::string_view kAppOrigin = "shell://app";

// An app-local page given as a relative path ("index.html") becomes its URL under kAppOrigin;
// an absolute URL stays as it is.
std::string resolve_page_url(std::string_view url);

// Serves `assets` under kAppOrigin in `context`, decompressed, with their MIME types; any other
// path is answered with 404. The scheme counts as a secure origin, so pages get fetch, crypto
// and the other secure-context features.
void register_asset_scheme(WebKitWebContext* context, const AssetTable& assets);

}  // namespace shell
