// Pages in the real webview talking to native code: embedded pages, commands, events, and what
// pages of other origins are refused.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "page_files.h"
#include "page_server.h"
#include "test_app.h"

namespace shell::testing {
namespace {

// Window description with a fixed 900 by 700 size; the size checks below expect these numbers
// back.
Json window_on(const std::string& url, const std::string& label = "main") {
  return {{"label", label}, {"url", url}, {"width", 900}, {"height", 700}};
}

// Config with a single window labelled main.
Json app_with(const std::string& url) { return {{"windows", Json::array({window_on(url)})}}; }

std::string probe_page() {
  std::ifstream in(std::filesystem::path(MORVANE_SOURCE_DIR) / "tests/shell/remote/probe.html");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The result shapes the pages report for each call: ok with a value, or refused with an error
// text.
Json ok(const Json& value) { return {{"ok", true}, {"value", value}}; }
Json refused(const std::string& error) { return {{"ok", false}, {"error", error}}; }

TEST(Bridge, EmbeddedPagesAreServedByteForByteWithTheirTypes) {
  TestApp app(app_with("assets.html"));
  const Json report = app.wait_for_report("assets")["data"];
  EXPECT_EQ(report["secure"], true);
  EXPECT_EQ(report["origin"], "shell://app");

  const auto files = page_files();
  // With the count equal and every disk key checked, the served set and the folder's files match.
  ASSERT_EQ(report["served"].size(), files.size());
  for (const auto& [key, bytes] : files) {
    const Json& served = report["served"][key];
    EXPECT_EQ(served["status"], 200) << key;
    EXPECT_EQ(served["size"], bytes.size()) << key;
    EXPECT_EQ(served["sha256"], sha256_hex(bytes)) << key;
  }
  EXPECT_EQ(report["served"]["/index.html"]["type"], "text/html");
  EXPECT_EQ(report["served"]["/styles/site.css"]["type"], "text/css");
  EXPECT_EQ(report["served"]["/data/blob.bin"]["type"], "application/octet-stream");
  EXPECT_EQ(report["missing"]["status"], 404);
}

TEST(Bridge, AppPageInvokesAppAndShellCommands) {
  TestApp app(app_with("commands.html"));
  const Json report = app.wait_for_report("commands")["data"];

  // Covers text escaping (non-ASCII, U+2028, quotes, HTML characters, a character outside the BMP)
  // and nested values. It also includes 2^53-1, the largest integer a JavaScript number holds
  // exactly, and keys z before a.
  const Json payload = {
      {"text", "h\u00e9llo \u2603 \u2028 \"quoted\" <b>&amp;"},
      {"nested", {{"list", {1, 2.5, nullptr, true, "\U0001F600"}}}},
      {"big", 9007199254740991},
      {"z", 1},
      {"a", 2},
  };
  EXPECT_EQ(report["echo"], ok(payload));
  // Equal text also means members kept their order through the round trip.
  EXPECT_EQ(report["echo"]["value"].dump(), payload.dump()) << "member order changed";
  EXPECT_EQ(report["echo_without_args"], ok(Json::object()));
  EXPECT_EQ(report["fail"], refused("deliberate failure"));
  // A name one character short of an existing command is not matched, so lookup is by exact name.
  EXPECT_EQ(report["one_letter_short"], refused("command status_chec not found"));
  EXPECT_EQ(report["exact_name"], ok("checked"));
  // From the app's own page, shell:window|set_size is reported as not found, while pages of a
  // remote origin get an ACL refusal for it instead.
  EXPECT_EQ(report["unknown_builtin"], refused("command shell:window|set_size not found"));
  EXPECT_EQ(report["drag_without_press"],
            refused("the primary mouse button is not held down on the window"));
  EXPECT_EQ(report["listen_without_event"], refused("shell:event|listen needs a string `event`"));
  EXPECT_EQ(report["listen_bad_name"], refused("invalid event name: a b"));

  // Window queries must agree with the configured 900 by 700 window; the theme may be either
  // value.
  EXPECT_EQ(report["inner_size"], ok({{"width", 900}, {"height", 700}}));
  EXPECT_EQ(report["outer_position"]["ok"], true);
  EXPECT_EQ(report["state"]["value"]["visible"], true);
  EXPECT_EQ(report["state"]["value"]["maximized"], false);
  EXPECT_EQ(report["scale_factor"], ok(1));
  ASSERT_EQ(report["monitors"]["ok"], true);
  EXPECT_FALSE(report["monitors"]["value"].empty());
  EXPECT_TRUE(report["theme"] == ok("light") || report["theme"] == ok("dark")) << report["theme"];

  EXPECT_EQ(report["interface_frozen"], true);
  EXPECT_EQ(report["native_handler_visible"], false);
}

// The page listens to ping and to dropped, then stops listening to dropped; only ping may reach
// it, with its payload intact.
TEST(Bridge, NativeEventsReachListeningPagesOnly) {
  TestApp app(app_with("events.html"));
  app.wait_for_report("listening");

  const Json bad = app.call({{"op", "emit"}, {"event", "not valid"}, {"payload", 1}});
  EXPECT_EQ(bad["error"], "invalid event name: not valid");
  const Json payload = {{"b", "\u2603"}, {"a", {1, 2}}, {"quote", "'\"</script>"}};
  // dropped is emitted before ping, so by the time of the ping report any call to the removed
  // listener would have been counted.
  EXPECT_EQ(app.call({{"op", "emit"}, {"event", "dropped"}, {"payload", 1}})["ok"], true);
  EXPECT_EQ(app.call({{"op", "emit"}, {"event", "ping"}, {"payload", payload}})["ok"], true);

  const Json ping = app.wait_for_report("ping")["data"];
  EXPECT_EQ(ping["payload"].dump(), payload.dump());
  EXPECT_EQ(ping["dropped"], 0) << "a listener that stopped listening was called";
}

// A second window, emitter.html, emits an event from its page; the first window must receive it
// with the sender's label and payload.
TEST(Bridge, PageEventsReachListenersInOtherWindows) {
  TestApp app(app_with("events.html"));
  app.wait_for_report("listening");
  EXPECT_EQ(app.call({{"op", "create"}, {"window", window_on("emitter.html", "emitter")}})["ok"],
            true);
  EXPECT_EQ(app.wait_for_report("emitted")["data"], Json({{"ok", true}}));
  EXPECT_EQ(app.wait_for_report("page-to-page")["data"],
            Json({{"from", "emitter"}, {"n", {1, 2, 3}}}));
}

TEST(Bridge, PagesOfAnyOtherOriginMayCallNothing) {
  PageServer other(0, probe_page());
  Json config = app_with(other.origin() + "/probe");
  config["remote_origin"] = "http://127.0.0.1:47147";
  TestApp app(config);

  const Json probe = other.wait_for_report("probe");
  EXPECT_EQ(probe["has_shell"], true);
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"listen", "shell:event|listen"},
      {"emit", "shell:event|emit"},
      {"inner_size", "shell:window|inner_size"},
      {"state", "shell:window|state"},
      {"app_command", "echo"},
      {"set_size", "shell:window|set_size"},
  };
  for (const auto& [result, command] : cases) {
    EXPECT_EQ(probe[result], refused("Command " + std::string(command) + " not allowed by ACL"))
        << result;
  }
}

// The harness loads the granted remote page, which then tries to take the window to an app page.
// That navigation is refused and logged, the window stays on the remote URL, and no app page ever
// reports.
TEST(Bridge, RemotePagesCannotTakeTheWindowToAnAppPage) {
  PageServer remote(0, probe_page());
  Json config = app_with("index.html");
  config["remote_origin"] = remote.origin();
  TestApp app(config);
  app.wait_for_run_event("Ready");

  ASSERT_EQ(app.call({{"op", "load"}, {"url", remote.origin() + "/probe?escape"}})["ok"], true);
  const Json probe = remote.wait_for_report("probe");
  // A granted remote origin may still query its window.
  EXPECT_EQ(probe["inner_size"], ok({{"width", 900}, {"height", 700}}));
  app.wait_for([](const Json& line) {
    return line.contains("log") &&
           line["log"].value("message", "").starts_with("refused navigation of window main");
  });
  EXPECT_EQ(app.call({{"op", "native"}})["uri"], remote.origin() + "/probe?escape");
  EXPECT_FALSE(app.seen([](const Json& l) { return l.contains("report"); }));

  // The shell itself may still bring the window back to its own pages.
  app.call({{"op", "load"}, {"url", "commands.html"}});
  EXPECT_EQ(app.wait_for_report("commands")["data"]["exact_name"], ok("checked"));
}

}  // namespace
}  // namespace shell::testing
