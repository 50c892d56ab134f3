#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::platform {

using Json = nlohmann::json;

// One JSON value that fills the whole text (white space aside). Repeated members of an object,
// at any depth, are an error: the last-one-wins rule of lenient parsers would let a forged
// member hide behind a genuine one.
std::expected<Json, std::string> parse_json_strict(std::string_view text);

// Strict reader of a record: a JSON object whose members are taken by name. Members with other
// names are ignored; a missing required member or a member of the wrong type is an error.
class JsonRecord {
 public:
  static std::expected<JsonRecord, std::string> from(Json value);
  static std::expected<JsonRecord, std::string> parse(std::string_view text);

  // T is std::string, std::uint64_t, bool or JsonRecord.
  template <typename T>
  std::expected<T, std::string> required(std::string_view name) const;
  // Absent and null both read as no value.
  template <typename T>
  std::expected<std::optional<T>, std::string> optional(std::string_view name) const;

 private:
  explicit JsonRecord(Json object) : object_(std::move(object)) {}
  template <typename T>
  std::expected<T, std::string> convert(std::string_view name, const Json& value) const;

  Json object_;
};

std::string_view json_type_name(const Json& value);

template <typename T>
std::expected<T, std::string> JsonRecord::convert(std::string_view name, const Json& value) const {
  const auto wrong_type = [&](std::string_view expected) {
    return std::unexpected("invalid type for `" + std::string(name) + "`: expected " +
                           std::string(expected) + ", found " +
                           std::string(json_type_name(value)));
  };
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return wrong_type("a string");
    return value.get<std::string>();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    if (!value.is_number_unsigned()) return wrong_type("an unsigned integer");
    return value.get<std::uint64_t>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return wrong_type("a boolean");
    return value.get<bool>();
  } else {
    static_assert(std::is_same_v<T, JsonRecord>, "unsupported member type");
    if (!value.is_object()) return wrong_type("an object");
    return JsonRecord(value);
  }
}

template <typename T>
std::expected<T, std::string> JsonRecord::required(std::string_view name) const {
  const auto found = object_.find(name);
  if (found == object_.end()) return std::unexpected("missing field `" + std::string(name) + "`");
  return convert<T>(name, *found);
}

template <typename T>
std::expected<std::optional<T>, std::string> JsonRecord::optional(std::string_view name) const {
  const auto found = object_.find(name);
  if (found == object_.end() || found->is_null()) return std::optional<T>{};
  auto value = convert<T>(name, *found);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

}  // namespace morvane::platform
