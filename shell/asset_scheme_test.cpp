#include "shell/asset_scheme.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace shell {
namespace {

TEST(ResolvePageUrl, PutsRelativePagesUnderTheAppOriginAndLeavesAbsoluteUrls) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"index.html", "shell://app/index.html"},
      {"/index.html", "shell://app/index.html"},
      {"sub/page.html?x=1#top", "shell://app/sub/page.html?x=1#top"},
      {"./a/../b.html", "shell://app/b.html"},
      {"../../escape.html", "shell://app/escape.html"},
      {"", "shell://app/"},
      {"http://127.0.0.1:47147/", "http://127.0.0.1:47147/"},
      {"https://example.test/a?b", "https://example.test/a?b"},
      {"about:blank", "about:blank"},
      {"shell://app/icon.png", "shell://app/icon.png"},
  };
  for (const auto& [url, resolved] : cases) EXPECT_EQ(resolve_page_url(url), resolved) << url;
}

}  // namespace
}  // namespace shell
