#include "platform/user_dirs.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace morvane::platform {
namespace {

using morvane::testing::ScopedEnv;

TEST(UserDirsTest, XdgVariablesCountOnlyWhenAbsolute) {
  ScopedEnv home("HOME", "/home/alice");
  {
    ScopedEnv data("XDG_DATA_HOME", "/custom/data");
    ScopedEnv state("XDG_STATE_HOME", "/custom/state");
    EXPECT_EQ(user_data_dir(), "/custom/data");
    EXPECT_EQ(user_state_dir(), "/custom/state");
  }
  {
    ScopedEnv data("XDG_DATA_HOME", "relative/data");
    ScopedEnv state("XDG_STATE_HOME", "");
    EXPECT_EQ(user_data_dir(), "/home/alice/.local/share");
    EXPECT_EQ(user_state_dir(), "/home/alice/.local/state");
  }
}

TEST(UserDirsTest, RelativeHomeFallsBackToThePasswordDatabase) {
  ScopedEnv home("HOME", "relative");
  const auto dir = home_dir();
  // The password database may name no absolute home in a container; either way the
  // relative value is never used.
  if (dir) {
    EXPECT_TRUE(dir->is_absolute());
  }
  EXPECT_NE(dir, std::filesystem::path("relative"));
}

}  // namespace
}  // namespace morvane::platform
