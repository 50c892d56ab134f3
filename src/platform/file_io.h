#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace morvane::platform {

// Writes all of `bytes` to `fd`, resuming after interruptions and short writes. The error is
// the system error text.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

}  // namespace morvane::platform
