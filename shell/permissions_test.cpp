#include "shell/permissions.h"

#include <gtest/gtest.h>

#include "shell/builtin_commands.h"

namespace shell {
namespace {

const PermissionTable kTable("shell://app", {"http://127.0.0.1:47147"});

TEST(PermissionTable, AppPagesMayCallEveryCommand) {
  for (const std::string_view command :
       {"launcher_status", "anything_at_all", "shell:event|listen", "shell:window|set_size"}) {
    EXPECT_TRUE(kTable.check("shell://app", command)) << command;
  }
}

TEST(PermissionTable, GrantedOriginGetsTheDefaultSetOnly) {
  for (const auto command : builtin::kDefaultSet) {
    EXPECT_TRUE(kTable.check("http://127.0.0.1:47147", command)) << command;
  }
  for (const std::string_view command :
       {"ota_status", "launcher_status", "launcher_retr", "shell:window|set_size",
        "shell:", "shell:event|listen "}) {
    const auto refused = kTable.check("http://127.0.0.1:47147", command);
    ASSERT_FALSE(refused) << command;
    EXPECT_EQ(refused.error(), "Command " + std::string(command) + " not allowed by ACL");
  }
}

TEST(PermissionTable, EveryOtherPageMayCallNothing) {
  const std::vector<std::optional<std::string>> others = {"http://127.0.0.1:47148",
                                                          "https://127.0.0.1:47147",
                                                          "http://localhost:47147",
                                                          "http://127.0.0.1",
                                                          "shell://other",
                                                          "",
                                                          std::nullopt};
  for (const auto& origin : others) {
    for (const std::string_view command :
         {"shell:event|listen", "shell:window|inner_size", "echo"}) {
      const auto refused = kTable.check(origin, command);
      ASSERT_FALSE(refused) << origin.value_or("(none)") << " " << command;
      EXPECT_EQ(refused.error(), "Command " + std::string(command) + " not allowed by ACL");
    }
  }
}

}  // namespace
}  // namespace shell
