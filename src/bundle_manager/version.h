#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace morvane::bundle_manager {

// The numeric components of a dotted version: the text before the first `-` or `+`, split at
// every `.` (empty pieces kept). A piece that is not all ASCII digits, or too large for 64 bits,
// counts as 0. Never empty.
std::vector<std::uint64_t> parts(std::string_view version);

// Whether `a` is lower than `b`, comparing parts in order with missing ones as 0: 1.2 equals
// 1.2.0, 1.10 is above 1.9, and a pre-release equals its release.
bool version_lt(std::string_view a, std::string_view b);

}  // namespace morvane::bundle_manager
