// Finding and ending the holders of a port, with real listening processes on ports of their own.
#include "api_bridge/port.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "supervision/engine_fixtures.h"

namespace morvane::api_bridge {
namespace {

using namespace supervision_testing;

// Fields are set up in declaration order: a temporary directory, a port that was free at
// construction, and a log capture of everything the test then logs.
class PortTest : public ::testing::Test {
 protected:
  ChildProcess hold_port(const std::vector<std::string>& arguments = {},
                         const char* host = "127.0.0.1") {
    // Returns only after the holder prints "listening", so the port is held when a test inspects
    // it.
    auto holder = run_node(engine_fixture("port-holder") / "holder.js", port_, output(), arguments,
                           {fmt::format("HOLDER_HOST={}", host)});
    EXPECT_TRUE(eventually([&] { return file_contains(output(), "listening"); }));
    return holder;
  }
  std::filesystem::path output() const { return dir_.path() / "holder.log"; }
  // The exact log line reclaim_port is expected to write before sending a signal; tests match it
  // as a suffix or a substring.
  std::string warning(pid_t pid, int signal) const {
    return fmt::format(
        "[morvane_desktop_lib::api_bridge][WARN] port {} is held by pid [{}]; "
        "sending signal {}\n",
        port_, pid, signal);
  }

  testing::TempDir dir_;
  const std::uint16_t port_ = free_port();
  const LogCapture log_;
};

TEST_F(PortTest, AFreePortIsReclaimedWithoutAWord) {
  EXPECT_TRUE(port_listeners(port_).empty());
  EXPECT_FALSE(accepts_connections(port_));
  EXPECT_TRUE(reclaim_port(port_));
  EXPECT_EQ(log_.text(), "");
}

TEST_F(PortTest, FindsListenersOnLoopbackAndWildcardAddresses) {
  // Covers IPv4 and IPv6, loopback and wildcard addresses. Each holder is killed and waited for
  // before the next one takes the same port.
  for (const char* host : {"127.0.0.1", "0.0.0.0", "::1", "::"}) {
    auto holder = hold_port({}, host);
    EXPECT_EQ(port_listeners(port_), std::vector<pid_t>{holder.pid()}) << host;
    EXPECT_TRUE(port_listeners(free_port()).empty()) << host;
    ASSERT_TRUE(holder.kill());
    ASSERT_TRUE(holder.wait());
    EXPECT_TRUE(port_listeners(port_).empty()) << host;
  }
}

TEST_F(PortTest, NeverListsOrSignalsTheLauncherItself) {
  const LoopbackListener own(port_);
  // A listener in this process is never reported.
  EXPECT_TRUE(port_listeners(port_).empty());
  // Still reachable, so the port counts as held, by no process the launcher can name.
  const auto reclaimed = reclaim_port(port_);
  ASSERT_FALSE(reclaimed);
  // With no pid it can name, the error shows the empty list as "[]".
  EXPECT_EQ(reclaimed.error(),
            fmt::format("Port {} is held by another process (pid []) that Morvane couldn't stop.",
                        port_));
  EXPECT_EQ(log_.text(), "");
}

TEST_F(PortTest, AHolderThatEndsOnSigtermIsAskedOnce) {
  auto holder = hold_port();
  ASSERT_TRUE(reclaim_port(port_));
  const auto status = holder.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "signal: 15 (SIGTERM)");
  // The SIGTERM warning is the last text logged, and no SIGKILL warning appears anywhere.
  EXPECT_TRUE(log_.text().ends_with(warning(holder.pid(), 15))) << log_.text();
  EXPECT_EQ(log_.text().find(warning(holder.pid(), 9)), std::string::npos);
  EXPECT_FALSE(accepts_connections(port_));
}

TEST_F(PortTest, AHolderThatIgnoresSigtermIsKilled) {
  auto holder = hold_port({"--ignore-sigterm"});
  ASSERT_TRUE(reclaim_port(port_));
  const auto status = holder.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "signal: 9 (SIGKILL)");
  const std::string lines = log_.text();
  const auto sigterm = lines.find(warning(holder.pid(), 15));
  const auto sigkill = lines.find(warning(holder.pid(), 9));
  ASSERT_NE(sigterm, std::string::npos) << lines;
  ASSERT_NE(sigkill, std::string::npos) << lines;
  // SIGTERM is tried before SIGKILL.
  EXPECT_LT(sigterm, sigkill);
  EXPECT_TRUE(file_contains(output(), "SIGTERM ignored"));
}

TEST(PidListTextTest, RendersIdsInBrackets) {
  EXPECT_EQ(pid_list_text({}), "[]");
  EXPECT_EQ(pid_list_text({42}), "[42]");
  // Order and duplicates are kept, and the ids are joined with ", ".
  EXPECT_EQ(pid_list_text({7, 1234, 7}), "[7, 1234, 7]");
}

}  // namespace
}  // namespace morvane::api_bridge
