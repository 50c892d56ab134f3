#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::crypto {

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(std::span<const std::byte> bytes);

// Accepts upper- and lower-case digits. Errors: "Odd number of digits", or
// "Invalid character 'g' at position 3" naming the first offending character and its byte offset.
std::expected<std::vector<std::byte>, std::string> hex_decode(std::string_view text);

}  // namespace morvane::crypto
