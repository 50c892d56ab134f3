// Single health requests against the real test engines, each on a port of its own.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>

#include "api_bridge/health.h"
#include "api_bridge/port.h"
#include "supervision/engine_fixtures.h"

namespace morvane::api_bridge {
namespace {

using namespace supervision_testing;

TEST(HealthCheckTest, AcceptsOnlyAHealthyAnswerOfTheRightEngine) {
  struct Case {
    const char* fixture;
    const char* expected_version;
    std::vector<bool> answers;  // the outcome of successive checks
  };
  const auto cases = std::to_array<Case>({
      {"healthy", "2.0.0", {true, true}},
      {"healthy", "2.0.1", {false}},
      {"wrong-app", "2.0.0", {false, false}},
      {"wrong-version", "2.0.0", {false, false}},
      {"warm-up", "2.0.0", {false, false, false, true}},
      // The first answer comes after the per-request limit: no answer. The next one is fine.
      {"slow-answer", "2.0.0", {false, true}},
  });
  testing::TempDir dir;
  auto client = make_health_client();
  ASSERT_TRUE(client) << client.error();
  for (const auto& c : cases) {
    const std::uint16_t port = free_port();
    auto engine = run_node(engine_fixture(c.fixture) / "server.js", port, dir.path() / "out.log",
                           {}, {"MORVANE_BUNDLE_VERSION=2.0.0"});
    ASSERT_TRUE(eventually([&] { return accepts_connections(port); })) << c.fixture;
    const auto url = fmt::format("http://127.0.0.1:{}/api/health", port);
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      EXPECT_EQ(health_check(*client, url, c.expected_version), c.answers[i])
          << c.fixture << " check " << i + 1 << " for " << c.expected_version;
    }
    ASSERT_TRUE(engine.kill());
    ASSERT_TRUE(engine.wait());
  }
}

TEST(HealthCheckTest, NothingListeningIsNoAnswer) {
  auto client = make_health_client();
  ASSERT_TRUE(client) << client.error();
  EXPECT_FALSE(
      health_check(*client, fmt::format("http://127.0.0.1:{}/api/health", free_port()), "2.0.0"));
}

}  // namespace
}  // namespace morvane::api_bridge
