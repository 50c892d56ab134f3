#include "shell/origin.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

struct OriginCase {
  const char* url;
  std::optional<std::string> origin;
};

class OriginOf : public ::testing::TestWithParam<OriginCase> {};

TEST_P(OriginOf, KeepsOnlySchemeHostAndPort) {
  EXPECT_EQ(origin_of(GetParam().url), GetParam().origin) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Urls, OriginOf,
    ::testing::Values(OriginCase{"http://127.0.0.1:47147/", "http://127.0.0.1:47147"},
                      OriginCase{"http://127.0.0.1:47147/api/x?y=1#z", "http://127.0.0.1:47147"},
                      OriginCase{"HTTP://LocalHost:47147/", "http://localhost:47147"},
                      OriginCase{"http://127.0.0.1:80/", "http://127.0.0.1"},
                      OriginCase{"https://example.test:443/a", "https://example.test"},
                      OriginCase{"https://example.test:8443/", "https://example.test:8443"},
                      OriginCase{"http://example.test:443/", "http://example.test:443"},
                      OriginCase{"http://user:secret@127.0.0.1:47147/", "http://127.0.0.1:47147"},
                      // The part before "@" is user information, not the host.
                      OriginCase{"http://127.0.0.1:47147@evil.test/", "http://evil.test"},
                      OriginCase{"http://[::1]:47147/", "http://[::1]:47147"},
                      OriginCase{"shell://app/index.html", "shell://app"},
                      OriginCase{"about:blank", std::nullopt},
                      OriginCase{"data:text/html,<p>hi</p>", std::nullopt},
                      OriginCase{"file:///tmp/page.html", std::nullopt},
                      OriginCase{"index.html", std::nullopt},
                      OriginCase{"//127.0.0.1:47147/", std::nullopt}, OriginCase{"", std::nullopt},
                      OriginCase{"http://127.0.0.1:47147x/", std::nullopt},
                      OriginCase{"http://127.0.0.1:99999/", std::nullopt}));

}  // namespace
}  // namespace shell
