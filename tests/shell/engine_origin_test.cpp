// A page served from the granted origin on the engine's port, reached by navigating the window
// away from the app's own page as the launcher does.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "page_server.h"
#include "test_app.h"

namespace shell::testing {
namespace {

TEST(EngineOrigin, MayListenEmitAndQueryItsWindowButNotCallAppCommands) {
  std::ifstream in(std::filesystem::path(MORVANE_SOURCE_DIR) / "tests/shell/remote/probe.html");
  PageServer engine(47147, {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
  TestApp app(
      {{"remote_origin", "http://127.0.0.1:47147"},
       {"windows",
        Json::array(
            {{{"label", "main"}, {"url", "events.html"}, {"width", 1280}, {"height", 840}}})}});
  app.wait_for_report("listening");

  ASSERT_EQ(app.call({{"op", "load"}, {"url", "http://127.0.0.1:47147/"}})["ok"], true);
  const Json probe = engine.wait_for_report("probe");
  EXPECT_EQ(probe["has_shell"], true);
  EXPECT_EQ(probe["listen"], Json({{"ok", true}, {"value", "function"}}));
  EXPECT_EQ(probe["emit"], Json({{"ok", true}}));
  EXPECT_EQ(probe["inner_size"],
            Json({{"ok", true}, {"value", {{"width", 1280}, {"height", 840}}}}));
  EXPECT_EQ(probe["state"]["value"]["visible"], true);
  EXPECT_EQ(probe["app_command"],
            Json({{"ok", false}, {"error", "Command echo not allowed by ACL"}}));
  EXPECT_EQ(probe["set_size"],
            Json({{"ok", false}, {"error", "Command shell:window|set_size not allowed by ACL"}}));

  // A native emit must reach the remote page's listener, which posts the payload back as its
  // report.
  EXPECT_EQ(app.call({{"op", "emit"}, {"event", "ping"}, {"payload", {{"n", 7}}}})["ok"], true);
  EXPECT_EQ(engine.wait_for_report("ping"), Json({{"n", 7}}));
}

}  // namespace
}  // namespace shell::testing
