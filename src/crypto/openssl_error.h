#pragma once

#include <string>
#include <string_view>

namespace morvane::crypto {

// The oldest error on this thread's OpenSSL error queue as text, or `fallback` when the queue
// is empty (some failures, such as a signature that does not match, queue nothing). Empties the
// queue so that a later call never reports a stale error.
std::string take_openssl_error(std::string_view fallback);

}  // namespace morvane::crypto
