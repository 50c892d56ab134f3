/*
 * Tests health parsing and matching with tables of raw bodies: one table must parse and is then
 * checked against version 1.4.0, the other must fail to parse at all.
 */
#include "api_bridge/health.h"

#include <gtest/gtest.h>

#include <array>

namespace morvane::api_bridge {
namespace {

TEST(HealthTest, AcceptsOnlyTheEngineOfTheExpectedVersion) {
  struct Case {
    const char* body;
    bool accepted;
  };
  // Extra members, surrounding white space and member order are all accepted; the app name must
  // match exactly in case and spacing, and a missing or null version parses but is never accepted.
  const auto cases = std::to_array<Case>({
      {R"({"data":{"app":"morvane","bundleVersion":"1.4.0"}})", true},
      {R"({"data":{"app":"morvane","bundleVersion":"1.4.0","uptime":3},"meta":[1]})", true},
      {" \n{\"data\":{\"bundleVersion\":\"1.4.0\",\"app\":\"morvane\"}}\n ", true},
      {R"({"data":{"app":"Morvane","bundleVersion":"1.4.0"}})", false},
      {R"({"data":{"app":"morvane ","bundleVersion":"1.4.0"}})", false},
      {R"({"data":{"app":"morvane","bundleVersion":"1.4.1"}})", false},
      {R"({"data":{"app":"morvane","bundleVersion":"v1.4.0"}})", false},
      {R"({"data":{"app":"morvane","bundleVersion":null}})", false},
      {R"({"data":{"app":"morvane"}})", false},
  });
  for (const auto& c : cases) {
    const auto envelope = parse_health_envelope(c.body);
    // ASSERT, so a parse failure stops the loop before data is read from an envelope that holds
    // only an error.
    ASSERT_TRUE(envelope) << c.body << ": " << envelope.error();
    EXPECT_EQ(is_expected_health(envelope->data, "1.4.0"), c.accepted) << c.body;
  }
}

TEST(HealthTest, RejectsUnusableBodies) {
  // Each must fail: trailing text or a second value, an array root, no data member, a null or
  // string data, a missing or non-string app, a non-string version, and a repeated key inside data
  // or at the top.
  const auto bodies = std::to_array<const char*>({
      "",
      "not json",
      R"({"data":{"app":"morvane","bundleVersion":"1.4.0"}} trailing)",
      R"({"data":{"app":"morvane","bundleVersion":"1.4.0"}}{})",
      R"([{"data":{"app":"morvane","bundleVersion":"1.4.0"}}])",
      R"({"app":"morvane","bundleVersion":"1.4.0"})",
      R"({"data":null})",
      R"({"data":"morvane"})",
      R"({"data":{"bundleVersion":"1.4.0"}})",
      R"({"data":{"app":7,"bundleVersion":"1.4.0"}})",
      R"({"data":{"app":"morvane","bundleVersion":140}})",
      R"({"data":{"app":"other","app":"morvane","bundleVersion":"1.4.0"}})",
      R"({"data":{"app":"morvane","bundleVersion":"1.4.0"},"data":{"app":"morvane"}})",
  });
  for (const char* body : bodies) EXPECT_FALSE(parse_health_envelope(body)) << body;
}

}  // namespace
}  // namespace morvane::api_bridge
