/*
 * Wraps nlohmann's parser with a callback that keeps one set of member names per open object and
 * throws RepeatedMember when a name is used a second time. That exception and any nlohmann
 * exception are then turned into an error string. JsonRecord::parse runs this parse and then from,
 * which accepts only an object. json_type_name names a value's kind for those error messages.
 */
#include "platform/strict_json.h"

#include <set>
#include <vector>

namespace morvane::platform {
namespace {

struct RepeatedMember {
  std::string name;
};

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; users need the rest.
std::string without_exception_id(std::string_view what) {
  // Text without a leading '[' or without "] " is returned whole.
  if (what.starts_with('[')) {
    const auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

}  // namespace

std::expected<Json, std::string> parse_json_strict(std::string_view text) {
  std::vector<std::set<std::string, std::less<>>> open_objects;
  const auto reject_repeats = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        // A stack, so a key always lands in the innermost object's set; equal names in sibling
        // objects go into different sets.
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case Json::parse_event_t::key: {
        auto name = parsed.get<std::string>();
        if (!open_objects.back().insert(name).second) throw RepeatedMember{std::move(name)};
        break;
      }
      default:
        break;
    }
    // Returning true keeps every value; the callback only inspects.
    return true;
  };
  try {
    return Json::parse(text, reject_repeats);
  } catch (const RepeatedMember& repeated) {
    return std::unexpected("duplicate field `" + repeated.name + "`");
  } catch (const Json::exception& error) {
    return std::unexpected(without_exception_id(error.what()));
  }
}

std::string_view json_type_name(const Json& value) {
  // Unsigned comes first because is_number_integer is also true for unsigned values; the parser
  // stores non-negative integers as unsigned, so what remains signed is named negative.
  if (value.is_number_unsigned()) return "an unsigned integer";
  if (value.is_number_integer()) return "a negative integer";
  if (value.is_number_float()) return "a floating-point number";
  if (value.is_string()) return "a string";
  if (value.is_boolean()) return "a boolean";
  if (value.is_object()) return "an object";
  if (value.is_array()) return "an array";
  return "null";
}

std::expected<JsonRecord, std::string> JsonRecord::from(Json value) {
  if (!value.is_object()) {
    return std::unexpected("invalid type: expected an object, found " +
                           std::string(json_type_name(value)));
  }
  return JsonRecord(std::move(value));
}

std::expected<JsonRecord, std::string> JsonRecord::parse(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return from(std::move(*parsed));
}

}  // namespace morvane::platform
