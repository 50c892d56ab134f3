/*
 * Checks the strict parser and JsonRecord: inputs that must fail, with messages freed of
 * nlohmann's id prefix; accepted white space and ignored unknown members; per-object duplicate
 * detection; and the type and presence rules of required and optional.
 */
#include "platform/strict_json.h"

#include <gtest/gtest.h>

#include <vector>

namespace morvane::platform {
namespace {

TEST(StrictJsonTest, RejectsWhatLenientParsersAccept) {
  struct Case {
    std::string_view text;
    std::string_view error_part;
  };
  // Each error is matched by substring only. The cases cover a repeated name at top level and in a
  // nested object, text after the value, a second value, an unclosed object, a stray byte in a
  // string and empty input.
  const std::vector<Case> cases = {
      {R"({"version":"1","version":"2"})", "duplicate field `version`"},
      {R"({"data":{"app":"a","app":"b"}})", "duplicate field `app`"},
      {R"({"version":"1"} x)", "syntax error"},
      {R"({"version":"1"}{})", "syntax error"},
      {R"({"version":"1")", "syntax error"},
      {"{\"version\":\"\xff\"}", "syntax error"},
      {"", "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = JsonRecord::parse(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
    // without_exception_id must have removed the prefix from every kind of error.
    EXPECT_FALSE(parsed.error().starts_with("[json.exception")) << parsed.error();
  }
}

TEST(StrictJsonTest, AcceptsTrailingWhiteSpaceAndIgnoresUnknownMembers) {
  const auto record = JsonRecord::parse(" {\"version\":\"1.4.0\",\"extra\":[1,2]} \n\t");
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(record->required<std::string>("version"), "1.4.0");
}

TEST(StrictJsonTest, RepeatedNamesInSeparateObjectsAreFine) {
  // The same name x in two sibling objects; each object has its own name set.
  const auto record = JsonRecord::parse(R"({"a":{"x":1},"b":{"x":2}})");
  ASSERT_TRUE(record.has_value()) << record.error();
}

TEST(StrictJsonTest, MemberTypesAreChecked) {
  const auto record = JsonRecord::parse(
      R"({"s":"text","n":5,"neg":-1,"f":1.5,"b":true,"o":{"x":"y"},"z":null})");
  ASSERT_TRUE(record.has_value());

  EXPECT_EQ(record->required<std::string>("s"), "text");
  EXPECT_EQ(record->required<std::uint64_t>("n"), 5u);
  EXPECT_EQ(record->required<bool>("b"), true);
  EXPECT_EQ(record->required<JsonRecord>("o")->required<std::string>("x"), "y");

  EXPECT_EQ(record->required<std::string>("n").error(),
            "invalid type for `n`: expected a string, found an unsigned integer");
  EXPECT_EQ(record->required<std::uint64_t>("neg").error(),
            "invalid type for `neg`: expected an unsigned integer, found a negative integer");
  EXPECT_EQ(record->required<std::uint64_t>("f").error(),
            "invalid type for `f`: expected an unsigned integer, found a floating-point number");
  EXPECT_EQ(record->required<JsonRecord>("s").error(),
            "invalid type for `s`: expected an object, found a string");
  EXPECT_EQ(record->required<std::string>("missing").error(), "missing field `missing`");
  // A required member that is null is a type error, whereas optional reads null as absent.
  EXPECT_EQ(record->required<std::string>("z").error(),
            "invalid type for `z`: expected a string, found null");
}

TEST(StrictJsonTest, OptionalMembersReadAbsentAndNullAsNothing) {
  const auto record = JsonRecord::parse(R"({"null":null,"size":12,"bad":"12"})");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->optional<std::uint64_t>("absent").value(), std::nullopt);
  EXPECT_EQ(record->optional<std::uint64_t>("null").value(), std::nullopt);
  EXPECT_EQ(record->optional<std::uint64_t>("size").value(), 12u);
  // A present member of the wrong kind is an error, not an empty optional.
  EXPECT_FALSE(record->optional<std::uint64_t>("bad").has_value());
}

TEST(StrictJsonTest, RecordMustBeAnObject) {
  EXPECT_EQ(JsonRecord::parse("[1]").error(), "invalid type: expected an object, found an array");
}

}  // namespace
}  // namespace morvane::platform
