#pragma once

#include <string>
#include <system_error>

namespace morvane::platform {

// "{description} (os error {errno})": the one form in which system errors reach users.
std::string os_error_text(int error_number);
std::string os_error_text(const std::error_code& error);

// The current errno, rendered as above.
std::string last_os_error_text();

}  // namespace morvane::platform
