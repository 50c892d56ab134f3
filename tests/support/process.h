#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::testing {

// Generous: the machine running the tests may be a loaded two-core one.
inline constexpr std::chrono::seconds kPatience{120};

// Polls `condition` until it holds or `patience` has passed; returns its last value.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds patience = kPatience);

// The test's own environment for a child: `extra` ("NAME=value") added or replacing, and the
// variables whose names `drop` accepts left out.
std::vector<std::string> environment_with(
    const std::vector<std::string>& extra,
    const std::function<bool(std::string_view name)>& drop = {});

}  // namespace morvane::testing
