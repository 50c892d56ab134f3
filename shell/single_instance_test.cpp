/*
 * Table-driven tests for the static helpers of SingleInstance: the socket path derived from an
 * identifier, and the NUL-separated hand-over message in both directions. Each row carries its own
 * name or input, which SCOPED_TRACE prints when an expectation fails. No socket is opened, so
 * these tests touch neither /tmp nor another process.
 */
#include "shell/single_instance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace shell {
namespace {

using namespace std::string_literals;

// The tables expect one copy of these bytes for each invalid input byte, so a two-byte invalid run
// in the decoding table yields two copies.
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(SingleInstanceSocketPathTest, DotsAndDashesBecomeUnderscores) {
  struct Case {
    std::string identifier;
    std::string path;
  };
  // Only '.' and '-' are rewritten, so underscores and spaces pass through unchanged, doubled
  // separators stay doubled (a..b--c gives a__b__c), and an empty identifier still yields a path.
  const std::vector<Case> cases = {
      {"dev.morvane.desktop", "/tmp/dev_morvane_desktop_si.sock"},
      {"com.example-app.beta-1", "/tmp/com_example_app_beta_1_si.sock"},
      {"plain", "/tmp/plain_si.sock"},
      {"a..b--c", "/tmp/a__b__c_si.sock"},
      {"keeps_underscores and spaces", "/tmp/keeps_underscores and spaces_si.sock"},
      {"", "/tmp/_si.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    EXPECT_EQ(SingleInstance::socket_path(c.identifier), c.path);
  }
}

TEST(SingleInstanceMessageTest, EncodesAndDecodesBackToValidText) {
  struct Case {
    std::string name;
    std::string cwd;
    std::vector<std::string> args;
    std::string wire;
    SingleInstance::HandOver decoded;
  };
  // The wire strings use the s suffix so their embedded NULs are kept; a plain literal converted
  // to std::string would stop at the first NUL.
  const std::vector<Case> cases = {
      {"program and arguments",
       "/home/ann",
       {"/usr/bin/app", "--flag", "two words"},
       "/home/ann\0\0/usr/bin/app\0--flag\0two words"s,
       {{"/usr/bin/app", "--flag", "two words"}, "/home/ann"}},
      {"no arguments", "/", {}, "/\0\0"s, {{}, "/"}},
      {"empty working directory", "", {"app"}, "\0\0app"s, {{"app"}, ""}},
      {"empty arguments keep their places",
       "/w",
       {"app", "", "x", ""},
       "/w\0\0app\0\0x\0"s,
       {{"app", "", "x", ""}, "/w"}},
      {"empty first argument", "", {"", "x"}, "\0\0\0x"s, {{"", "x"}, ""}},
      {"non-ASCII is kept",
       "/home/\xC3\xA9t\xC3\xA9",
       {"app", "\xE2\x86\x92 \xF0\x9F\x98\x80"},
       "/home/\xC3\xA9t\xC3\xA9\0\0app\0\xE2\x86\x92 \xF0\x9F\x98\x80"s,
       {{"app", "\xE2\x86\x92 \xF0\x9F\x98\x80"}, "/home/\xC3\xA9t\xC3\xA9"}},
      {"invalid UTF-8 becomes U+FFFD",
       "/tmp/bad\xFF",
       {"app", "a\x80z", "\xC3"},
       "/tmp/bad" + kReplacement + "\0\0app\0a"s + kReplacement + "z\0"s + kReplacement,
       {{"app", "a" + kReplacement + "z", kReplacement}, "/tmp/bad" + kReplacement}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is checked both ways: first the exact wire bytes, then decoding that wire. This
    // shows that empty arguments in the middle or at the end keep their places through the round
    // trip.
    const std::string wire = SingleInstance::encode_message(c.cwd, c.args);
    EXPECT_EQ(wire, c.wire);
    EXPECT_EQ(SingleInstance::decode_message(wire), c.decoded);
  }
}

TEST(SingleInstanceMessageTest, DecodingSplitsAtTheFirstNulPairAndRepairsText) {
  struct Case {
    std::string name;
    std::string wire;
    std::optional<SingleInstance::HandOver> decoded;
  };
  // A message without a NUL pair is rejected even when it has single NULs. After the first pair,
  // further NULs only separate arguments, so three NULs between a and b give two empty arguments
  // between them.
  const std::vector<Case> cases = {
      {"empty message", "", std::nullopt},
      {"no separator", "/home/ann", std::nullopt},
      {"single NULs only", "/home/ann\0app\0x"s, std::nullopt},
      {"separator only", "\0\0"s, SingleInstance::HandOver{{}, ""}},
      {"later NUL pairs belong to the arguments", "/w\0\0a\0\0\0b"s,
       SingleInstance::HandOver{{"a", "", "", "b"}, "/w"}},
      {"invalid bytes from a careless sender", "/w\xFE\0\0a\xC0\xAF"s,
       SingleInstance::HandOver{{"a" + kReplacement + kReplacement}, "/w" + kReplacement}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SingleInstance::decode_message(c.wire), c.decoded);
  }
}

}  // namespace
}  // namespace shell
