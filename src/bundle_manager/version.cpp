/*
 * Turns dotted version strings into lists of numbers and compares them. version_lt calls parts on
 * both sides and pads the shorter list with zeros, so the first position that differs decides the
 * result.
 */
#include "bundle_manager/version.h"

#include <algorithm>
#include <charconv>

namespace morvane::bundle_manager {
namespace {

std::uint64_t component_value(std::string_view piece) {
  if (piece.empty() || !std::ranges::all_of(piece, [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // The digit check leaves overflow as the only way from_chars can fail here, so
  // "18446744073709551616" yields 0.
  return error == std::errc() && end == piece.data() + piece.size() ? value : 0;
}

}  // namespace

std::vector<std::uint64_t> parts(std::string_view version) {
  version = version.substr(0, version.find_first_of("-+"));
  std::vector<std::uint64_t> values;
  for (std::size_t start = 0;;) {
    const auto dot = version.find('.', start);
    // With no dot left, dot - start is huge and substr clamps to the end, so the last piece is
    // taken whole; "1.2." ends in an empty piece and so in a 0.
    values.push_back(component_value(version.substr(start, dot - start)));
    if (dot == std::string_view::npos) return values;
    start = dot + 1;
  }
}

bool version_lt(std::string_view a, std::string_view b) {
  const auto left = parts(a);
  const auto right = parts(b);
  for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    const std::uint64_t x = i < left.size() ? left[i] : 0;
    const std::uint64_t y = i < right.size() ? right[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

}  // namespace morvane::bundle_manager
