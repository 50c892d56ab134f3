// Windows of the real shell under X: what GTK reports back about them, the requests posted to
// them from another thread, the drag region and the end of the event loop.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "shell/single_instance.h"
#include "test_app.h"

namespace shell::testing {
namespace {

// Shared by most tests. The 960×640 minimum is where the first test expects a shrink to stop, and
// the title's non-ASCII character has to come back from GTK unchanged.
const Json kMainWindow = {{"label", "main"},     {"title", "Shell test \u2603"},
                          {"url", "index.html"}, {"width", 1280},
                          {"height", 840},       {"min_width", 960},
                          {"min_height", 640},   {"centered", true}};

// The configuration shape TestApp takes: an object whose "windows" member is an array, here with
// one element.
Json one_window(const Json& window) { return {{"windows", Json::array({window})}}; }

// Asks GTK about the window until `done` holds for its answer.
Json native_until(TestApp& app, const std::string& label,
                  const std::function<bool(const Json&)>& done) {
  // There is no sleep between calls: each call is a round trip to the child, so its replies pace
  // the loop until kDeadline from now.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  Json state;
  while (std::chrono::steady_clock::now() < deadline) {
    state = app.call({{"op", "native"}, {"label", label}});
    // `state` keeps the last answer, so a failure shows what GTK reported last.
    if (done(state)) return state;
  }
  // ADD_FAILURE only records the failure. The throw then ends the test, so no caller goes on to
  // read fields from a state that never matched.
  ADD_FAILURE() << "window " << label << " never reached the expected state: " << state.dump();
  throw std::runtime_error("window state not reached");
}

TEST(Window, OpensWithItsTitleSizeAndPositionAndStopsShrinkingAtItsMinimum) {
  TestApp app(one_window(kMainWindow));
  // Compares the whole result object, so any extra member such as an error fails the test.
  EXPECT_EQ(app.wait_for([](const Json& l) { return l.contains("created"); })["result"],
            Json({{"ok", true}}));
  app.wait_for_run_event("Ready");

  // The window is shown asynchronously, so its geometry is read only once GTK reports it as
  // visible.
  const Json state =
      native_until(app, "main", [](const Json& s) { return s.value("visible", false); });
  EXPECT_EQ(state["title"], "Shell test \u2603");
  EXPECT_EQ(state["width"], 1280);
  EXPECT_EQ(state["height"], 840);
  EXPECT_EQ(state["resizable"], true);
  EXPECT_EQ(state["decorated"], true);
  EXPECT_EQ(state["uri"], "shell://app/index.html");
  const int monitor_width = state["monitor"]["width"];
  const int monitor_height = state["monitor"]["height"];
  // Centering is checked only when the monitor can hold the window. On a 1920×1080 monitor, x must
  // be within 1 of (1920-1280)/2 = 320 and y within 1 of (1080-840)/2 = 120; the 1-pixel allowance
  // covers rounding when the difference is odd.
  if (monitor_width >= 1280 && monitor_height >= 840) {
    EXPECT_LE(std::abs(state["x"].get<int>() - (monitor_width - 1280) / 2), 1);
    EXPECT_LE(std::abs(state["y"].get<int>() - (monitor_height - 840) / 2), 1);
  }

  EXPECT_EQ(app.call({{"op", "has_window"}, {"label", "main"}})["exists"], true);
  // "mai" is a prefix of the real label, so this shows that only the whole label matches.
  EXPECT_EQ(app.call({{"op", "has_window"}, {"label", "mai"}})["exists"], false);

  // 100×100 is below the minimum. After the width leaves 1280, the window must sit at exactly
  // 960×640.
  app.call({{"op", "resize"}, {"width", 100}, {"height", 100}});
  native_until(app, "main", [](const Json& s) { return s["width"] != 1280; });
  const Json shrunk = app.call({{"op", "native"}});
  EXPECT_EQ(shrunk["width"], 960);
  EXPECT_EQ(shrunk["height"], 640);

  // 1000×700 lies between the minimum and the first size, so it must be applied as asked.
  app.call({{"op", "resize"}, {"width", 1000}, {"height", 700}});
  const Json grown = native_until(app, "main", [](const Json& s) { return s["width"] == 1000; });
  EXPECT_EQ(grown["height"], 700);
}

// The configuration key is "decorations", while GTK's answer reports "decorated".
TEST(Window, FixedSizeUndecoratedWindowKeepsItsSize) {
  Json window = {{"label", "fixed"},
                 {"width", 420},
                 {"height", 300},
                 {"resizable", false},
                 {"decorations", false}};
  TestApp app(one_window(window));
  app.wait_for_run_event("Ready");
  const Json state =
      native_until(app, "fixed", [](const Json& s) { return s.value("visible", false); });
  EXPECT_EQ(state["resizable"], false);
  EXPECT_EQ(state["decorated"], false);
  EXPECT_EQ(state["width"], 420);
  EXPECT_EQ(state["height"], 300);
}

// The cases run in order on one app. The "side" window is created successfully only in the last
// case, so the create_here case cannot meet an existing "side" label first.
TEST(Window, CreationNeedsAFreshLabelAndTheMainThread) {
  TestApp app(one_window(kMainWindow));
  app.wait_for_run_event("Ready");
  struct Case {
    const char* op;
    Json window;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"create",
       {{"label", "main"}},
       {{"ok", false}, {"error", "a window labelled \"main\" already exists"}}},
      {"create", {{"label", ""}}, {{"ok", false}, {"error", "a window needs a label"}}},
      {"create_here",
       {{"label", "side"}},
       {{"ok", false}, {"error", "windows are created on the main thread"}}},
      {"create", {{"label", "side"}, {"url", "index.html"}}, {{"ok", true}}},
  };
  for (const auto& c : cases) {
    Json reply = app.call({{"op", c.op}, {"window", c.window}});
    // Drops the "reply" member, so only the outcome members are compared.
    reply.erase("reply");
    EXPECT_EQ(reply, c.expected) << c.op << " " << c.window.dump();
  }
  // Confirms that the last case really produced a window.
  EXPECT_EQ(app.call({{"op", "has_window"}, {"label", "side"}})["exists"], true);
}

TEST(Window, RequestsFromAnotherThreadAreCarriedOutOnTheWindow) {
  TestApp app(one_window(kMainWindow));
  app.wait_for_run_event("Ready");
  native_until(app, "main", [](const Json& s) { return s.value("visible", false); });

  // The hidden state is read back once, with no polling.
  app.call({{"op", "hide"}});
  EXPECT_EQ(app.call({{"op", "native"}})["visible"], false);
  // Each request must be accepted at once; its effect on the window is awaited by the native_until
  // below.
  for (const char* request : {"unminimize", "show", "focus"}) {
    EXPECT_EQ(app.call({{"op", "request"}, {"request", request}})["ok"], true) << request;
  }
  const Json shown =
      native_until(app, "main", [](const Json& s) { return s.value("visible", false); });
  EXPECT_EQ(shown["iconified"], false);

  EXPECT_EQ(app.call({{"op", "load"}, {"url", "commands.html"}})["ok"], true);
  native_until(app, "main",
               [](const Json& s) { return s.value("uri", "") == "shell://app/commands.html"; });
}

// xdotool with the given arguments on `display`, to completion.
void run_xdotool(const PrivateDisplay& display, std::vector<std::string> arguments) {
  // The program name goes first, so arguments[1] is the subcommand named in a failure.
  arguments.insert(arguments.begin(), "xdotool");
  std::vector<char*> argv;
  // argv points into the strings of `arguments`. That is why the vector is taken by value and must
  // live until the spawn.
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  // Drops every DISPLAY entry and adds the private display's, so xdotool acts on the app's display
  // and not the test's own.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("DISPLAY=")) env_text.emplace_back(*entry);
  }
  env_text.push_back("DISPLAY=" + display.name());
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // An ASSERT inside a void helper leaves only the helper; the calling test goes on.
  ASSERT_EQ(posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << arguments[1];
}

TEST(Window, DraggingTheDragRegionMovesTheWindow) {
  // Zeroing the minimums keeps the inherited 960×640 from overriding the smaller 640×400 size.
  Json window = kMainWindow;
  window["url"] = "drag.html";
  window["width"] = 640;
  window["height"] = 400;
  window["min_width"] = 0;
  window["min_height"] = 0;
  // The app runs on a display of its own, so the synthetic pointer events reach only its window.
  const PrivateDisplay display;
  TestApp app(one_window(window), {{"DISPLAY", display.name()}});
  // Waits for the page's own "loaded" report, because the drag region is part of the page content.
  app.wait_for_report("loaded");
  const Json before =
      native_until(app, "main", [](const Json& s) { return s.value("visible", false); });
  const int x = before["x"];
  const int y = before["y"];

  // Press inside the page's drag region (its top 40 pixels), hold until the shell has started
  // the move, then move the pointer and let go.
  const auto move_to = [&](int to_x, int to_y) {
    run_xdotool(display, {"mousemove", std::to_string(to_x), std::to_string(to_y)});
  };
  // 15 pixels below the window's top edge, well inside the 40-pixel region.
  move_to(x + 300, y + 15);
  run_xdotool(display, {"mousedown", "1"});
  app.wait_for([](const Json& line) {
    return line.contains("log") && line["log"].value("message", "") == "window main: move started";
  });
  // Two steps adding up to +80 horizontally and +60 vertically from the press point; the window
  // must move by exactly that amount.
  move_to(x + 340, y + 45);
  move_to(x + 380, y + 75);
  run_xdotool(display, {"mouseup", "1"});

  // Polls until x changes, because the move is applied asynchronously.
  const Json after = native_until(app, "main", [&](const Json& s) { return s["x"] != x; });
  EXPECT_EQ(after["x"].get<int>() - x, 80);
  EXPECT_EQ(after["y"].get<int>() - y, 60);
}

TEST(Window, ClosingTheLastWindowEndsTheLoopAndLaterRequestsFail) {
  TestApp app(one_window(kMainWindow));
  app.wait_for_run_event("Ready");
  app.call({{"op", "close"}});
  app.wait_for_run_event("ExitRequested");
  // The Exit event carries the results of calls made after the loop ended. Each of them must fail
  // with the same error, and the main window must be gone.
  const Json exit = app.wait_for_run_event("Exit");
  const Json gone = {{"ok", false}, {"error", "event loop is gone"}};
  EXPECT_EQ(exit["after_exit"]["emit"], gone);
  EXPECT_EQ(exit["after_exit"]["load"], gone);
  EXPECT_EQ(exit["after_exit"]["focus"], gone);
  EXPECT_EQ(exit["after_exit"]["has_main"], false);
  const int status = app.wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Window, TerminationSignalsAskToExitAndTheProcessEndsCleanly) {
  // Each signal gets a fresh app, and both must end in the same ExitRequested, Exit and status 0
  // sequence.
  for (const int signal_number : {SIGTERM, SIGINT}) {
    TestApp app(one_window(kMainWindow));
    app.wait_for_run_event("Ready");
    app.signal(signal_number);
    app.wait_for_run_event("ExitRequested");
    app.wait_for_run_event("Exit");
    const int status = app.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "signal " << signal_number << ": status " << status;
  }
}

TEST(Window, ASecondStartHandsOverAndEndsBeforeAnyWindow) {
  // Adding the test's pid keeps concurrent runs from sharing a single-instance identifier and its
  // socket.
  const std::string identifier = "dev.shell.test.handover" + std::to_string(getpid());
  Json config = one_window(kMainWindow);
  config["single_instance"] = identifier;
  TestApp first(config);
  first.wait_for_run_event("Ready");

  // Same configuration and identifier, so this start finds the first one running.
  TestApp second(config);
  const int status = second.wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The second process must end without ever printing a window creation or a run event.
  EXPECT_FALSE(
      second.seen([](const Json& l) { return l.contains("created") || l.contains("run"); }));

  const Json handed = first.wait_for([](const Json& l) { return l.contains("second_instance"); });
  const auto args = handed["second_instance"]["args"];
  // Two arguments are handed over; the second is the configuration text the second process was
  // started with.
  ASSERT_EQ(args.size(), 2U);
  EXPECT_EQ(args[1], config.dump());
  // The handed-over working directory is the test's own, since the child process inherits it.
  EXPECT_EQ(handed["second_instance"]["cwd"], std::filesystem::current_path().string());

  first.signal(SIGTERM);
  first.wait_for_run_event("Exit");
  first.wait_exit();
  // Once the first instance has ended, its socket file must be gone.
  EXPECT_FALSE(std::filesystem::exists(SingleInstance::socket_path(identifier)));
}

}  // namespace
}  // namespace shell::testing
