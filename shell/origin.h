#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell {

// The origin of an absolute URL as "scheme://host" or "scheme://host:port": scheme and host in
// lower case, user information, path, query and fragment dropped, and the port left out when it
// is the scheme's default (80 for http, 443 for https). Nothing for a text that is not an
// absolute URL with a host (about:blank, data:, file paths, relative references).
std::optional<std::string> origin_of(std::string_view url);

}  // namespace shell
