#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bundle_manager/active_bundle.h"

namespace morvane::bundle_manager {

namespace progress {
struct Checking {
  bool operator==(const Checking&) const = default;
};
struct Downloading {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  bool operator==(const Downloading&) const = default;
};
struct Installing {
  bool operator==(const Installing&) const = default;
};
}  // namespace progress

// How far an update has come; the boot sequence shows each report on the launcher page.
using OtaProgress = std::variant<progress::Checking, progress::Downloading, progress::Installing>;
using ProgressCallback = std::function<void(const OtaProgress&)>;

// Returns the bundle to run: the newly published one when it could be installed, else the
// installed one. Only without an installed bundle does a failure reach the caller.
std::expected<Bundle, std::string> ensure_bundle(std::string_view app_version,
                                                 const ProgressCallback& on_progress);

}  // namespace morvane::bundle_manager
