/*
 * Tests parse_call, reply_text and route_call. The parse table pairs raw messages with the
 * expected call or a rejection. The route fixture records every handler it reaches, so each case
 * checks both the answer and which handler ran. In these cases the app origin reaches both
 * handlers; the listed loopback origin gets shell:event|listen but is denied echo and
 * shell:window|close; other and absent origins are denied.
 */
#include "shell/command_bridge.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace shell {
namespace {

struct ParseCase {
  const char* message;
  std::optional<Call> call;  // nothing: rejected
};

TEST(ParseCall, ReadsNameAndArguments) {
  const std::vector<ParseCase> cases = {
      {R"({"cmd":"echo","args":{"a":[1,"two"]}})", Call{"echo", Json{{"a", {1, "two"}}}}},
      {R"({"cmd":"echo"})", Call{"echo", Json::object()}},
      {R"({"cmd":"echo","args":null,"id":7})", Call{"echo", nullptr}},
      {R"({"cmd":"shell:event|listen","args":{"event":"x"}})",
       Call{"shell:event|listen", Json{{"event", "x"}}}},
      {R"({"cmd":""})", std::nullopt},
      {R"({"cmd":42})", std::nullopt},
      {R"({"args":{}})", std::nullopt},
      {R"(["echo"])", std::nullopt},
      {R"("echo")", std::nullopt},
      {R"({"cmd":"echo")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto call = parse_call(c.message);
    ASSERT_EQ(call.has_value(), c.call.has_value()) << c.message;
    if (call) {
      EXPECT_EQ(call->command, c.call->command) << c.message;
      EXPECT_EQ(call->args, c.call->args) << c.message;
    } else {
      // Every rejection starts with the same prefix, whatever the reason.
      EXPECT_TRUE(call.error().starts_with("invalid command message")) << call.error();
    }
  }
}

TEST(ReplyText, CarriesValueOrErrorAndSurvivesInvalidUtf8) {
  // Keys keep insertion order ("b" before "a") because Json is an ordered type.
  EXPECT_EQ(reply_text(Json{{"b", 1}, {"a", 2}}), R"({"ok":true,"value":{"b":1,"a":2}})");
  EXPECT_EQ(reply_text(std::unexpected("no \"way\"")), R"({"ok":false,"error":"no \"way\""})");
  // The lone 0xFF byte comes out as the UTF-8 bytes of U+FFFD instead of making the dump fail.
  EXPECT_EQ(reply_text(std::unexpected("bad \xff byte")),
            "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD byte\"}");
}

class RouteCall : public ::testing::Test {
 protected:
  const PermissionTable permissions{"shell://app", {"http://127.0.0.1:47147"}};
  std::vector<std::string> reached;

  // Answers only shell:event|listen and declines every other name, so unknown shell names end "not
  // found".
  const CommandHandler builtins = [this](std::string_view command, const Json&) -> CommandResult {
    reached.push_back("builtin " + std::string(command));
    if (command != "shell:event|listen") return std::nullopt;
    return Json("listening");
  };
  const CommandHandler app = [this](std::string_view command, const Json& args) -> CommandResult {
    reached.push_back("app " + std::string(command));
    if (command == "echo") return args;
    if (command == "fail") return std::unexpected("it failed");
    if (command == "throw") throw std::runtime_error("boom");
    // An application that claims every other name still never sees the shell's own.
    if (command.starts_with("shell:")) return Json("stolen");
    return std::nullopt;
  };

  // Routes through this fixture's table and handlers; args default to {}.
  std::expected<Json, std::string> route(std::optional<std::string> origin, std::string command,
                                         Json args = Json::object()) {
    return route_call(permissions, origin, Call{std::move(command), std::move(args)}, builtins,
                      app);
  }
};

struct RouteCase {
  std::optional<std::string> origin;
  std::string command;
  std::expected<Json, std::string> answer;
  std::vector<std::string> reached;
};

TEST_F(RouteCall, ChecksPermissionThenAsksTheRightHandler) {
  const std::string app_page = "shell://app";
  const std::string engine = "http://127.0.0.1:47147";
  const std::string other = "http://127.0.0.1:47148";
  const std::vector<RouteCase> cases = {
      {app_page, "echo", Json{{"x", 1}}, {"app echo"}},
      {app_page, "fail", std::unexpected("it failed"), {"app fail"}},
      {app_page, "throw", std::unexpected("command throw failed: boom"), {"app throw"}},
      {app_page, "ech", std::unexpected("command ech not found"), {"app ech"}},
      {app_page, "shell:event|listen", Json("listening"), {"builtin shell:event|listen"}},
      {app_page,
       "shell:window|close",
       std::unexpected("command shell:window|close not found"),
       {"builtin shell:window|close"}},
      {engine, "shell:event|listen", Json("listening"), {"builtin shell:event|listen"}},
      {engine, "echo", std::unexpected("Command echo not allowed by ACL"), {}},
      {engine,
       "shell:window|close",
       std::unexpected("Command shell:window|close not allowed by ACL"),
       {}},
      {other,
       "shell:event|listen",
       std::unexpected("Command shell:event|listen not allowed by ACL"),
       {}},
      {std::nullopt, "echo", std::unexpected("Command echo not allowed by ACL"), {}},
  };
  for (const auto& c : cases) {
    // Cleared for each case because the fixture object is shared by the whole loop.
    reached.clear();
    const auto answer = route(c.origin, c.command, Json{{"x", 1}});
    EXPECT_EQ(answer, c.answer) << c.origin.value_or("(none)") << " " << c.command;
    EXPECT_EQ(reached, c.reached) << c.origin.value_or("(none)") << " " << c.command;
  }
}

TEST_F(RouteCall, WithoutAnApplicationDispatcherOnlyTheShellAnswers) {
  const Call call{"echo", Json::object()};
  // An empty CommandHandler stands for an application that set no dispatcher.
  const auto answer = route_call(permissions, "shell://app", call, builtins, {});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "command echo not found");
}

}  // namespace
}  // namespace shell
