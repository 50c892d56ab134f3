#pragma once

#include <algorithm>
#include <array>
#include <string_view>

// The shell's own commands. Their names carry a prefix no application command may start with,
// so the two never collide.
namespace shell::builtin {

inline constexpr std::string_view kPrefix = "shell:";

inline constexpr std::string_view kListen = "shell:event|listen";
inline constexpr std::string_view kUnlisten = "shell:event|unlisten";
inline constexpr std::string_view kEmit = "shell:event|emit";
inline constexpr std::string_view kInnerSize = "shell:window|inner_size";
inline constexpr std::string_view kOuterPosition = "shell:window|outer_position";
inline constexpr std::string_view kState = "shell:window|state";
inline constexpr std::string_view kMonitors = "shell:window|monitors";
inline constexpr std::string_view kScaleFactor = "shell:window|scale_factor";
inline constexpr std::string_view kTheme = "shell:window|theme";
inline constexpr std::string_view kStartDragging = "shell:window|start_dragging";
inline constexpr std::string_view kToggleMaximize = "shell:window|toggle_maximize";

// What a trusted remote page may call: events, read-only window queries, starting a window
// drag and the maximise toggle. Nothing here shows, hides, resizes or focuses a window.
inline constexpr std::array<std::string_view, 11> kDefaultSet{
    kListen,   kUnlisten,    kEmit,  kInnerSize,     kOuterPosition,  kState,
    kMonitors, kScaleFactor, kTheme, kStartDragging, kToggleMaximize,
};

constexpr bool is_builtin_name(std::string_view command) { return command.starts_with(kPrefix); }

// Event names are short words of letters, digits and "-/:_." ("app://status").
constexpr bool is_valid_event_name(std::string_view name) {
  return !name.empty() && name.size() <= 256 && std::ranges::all_of(name, [](char c) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return word || c == '-' || c == '/' || c == ':' || c == '_' || c == '.';
  });
}

}  // namespace shell::builtin
