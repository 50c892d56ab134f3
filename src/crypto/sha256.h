#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace morvane::crypto {

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::byte> bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace morvane::crypto
