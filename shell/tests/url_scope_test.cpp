#include "url_scope.h"

#include <gtest/gtest.h>

namespace lumenary {
namespace {

struct ScopeCase {
  const char* url;
  const char* hosted_origin;
  const char* sent;  // null when refused
};

class HttpScopeTest : public ::testing::TestWithParam<ScopeCase> {};

TEST_P(HttpScopeTest, DecidesBeforeAnythingIsSent) {
  const ScopeCase& c = GetParam();
  auto sent = http_scope_url(c.url, c.hosted_origin);
  if (c.sent == nullptr) {
    EXPECT_FALSE(sent.has_value()) << c.url << " was allowed as " << *sent;
  } else {
    ASSERT_TRUE(sent.has_value()) << c.url << " was refused";
    EXPECT_EQ(*sent, c.sent);
  }
}

constexpr const char* kHosted = "https://api.example.com";

INSTANTIATE_TEST_SUITE_P(
    Table, HttpScopeTest,
    ::testing::Values(
        ScopeCase{"http://127.0.0.1:3847/health", "", "http://127.0.0.1:3847/health"},
        ScopeCase{"http://127.0.0.1:3847/runs/1/events?after_seq=3", "",
                  "http://127.0.0.1:3847/runs/1/events?after_seq=3"},
        ScopeCase{"http://127.0.0.1:3847", "", "http://127.0.0.1:3847/"},
        ScopeCase{"http://127.0.0.1:3847?x=1", "", "http://127.0.0.1:3847/?x=1"},
        ScopeCase{"HTTP://127.0.0.1:3847/a", "", "http://127.0.0.1:3847/a"},
        ScopeCase{"http://127.0.0.1:3847/a#frag", "", "http://127.0.0.1:3847/a"},
        ScopeCase{"http://127.0.0.1:3847@evil.example/", "", nullptr},
        ScopeCase{"http://user:pw@127.0.0.1:3847/", "", nullptr},
        ScopeCase{"http://127.0.0.1:38470/", "", nullptr},
        ScopeCase{"http://127.0.0.1:384/", "", nullptr},
        ScopeCase{"http://127.0.0.1/", "", nullptr}, ScopeCase{"http://127.0.0.1:/", "", nullptr},
        ScopeCase{"http://localhost:3847/", "", nullptr},
        ScopeCase{"http://127.1:3847/", "", nullptr},
        ScopeCase{"http://2130706433:3847/", "", nullptr},
        ScopeCase{"http://%31%32%37.0.0.1:3847/", "", nullptr},
        ScopeCase{"http://127.0.0.1.:3847/", "", nullptr},
        ScopeCase{"http://127.0.0.1:3847\\@evil.example/", "", nullptr},
        ScopeCase{"http://127.0.0.1:3847 /", "", nullptr},
        ScopeCase{"https://127.0.0.1:3847/", "", nullptr},
        ScopeCase{"ftp://127.0.0.1:3847/", "", nullptr},
        ScopeCase{"http:/127.0.0.1:3847/", "", nullptr},
        ScopeCase{"//127.0.0.1:3847/", "", nullptr}, ScopeCase{"/health", "", nullptr},
        ScopeCase{"https://api.example.com/v1/me", "", nullptr},
        ScopeCase{"https://api.example.com/v1/me", kHosted, "https://api.example.com/v1/me"},
        ScopeCase{"HTTPS://API.Example.COM/me", kHosted, "https://api.example.com/me"},
        ScopeCase{"https://api.example.com/me", kHosted, "https://api.example.com/me"},
        ScopeCase{"https://api.example.com", kHosted, "https://api.example.com/"},
        ScopeCase{"http://api.example.com/me", kHosted, nullptr},
        ScopeCase{"https://api.example.com:8443/me", kHosted, nullptr},
        ScopeCase{"https://api.example.com.evil.example/me", kHosted, nullptr},
        ScopeCase{"https://evil.example/api.example.com/", kHosted, nullptr},
        ScopeCase{"https://api.example.com@evil.example/", kHosted, nullptr},
        ScopeCase{"http://127.0.0.1:3847/x", kHosted, "http://127.0.0.1:3847/x"},
        ScopeCase{"https://api.example.com/v1/me", "https://api.example.com/v1",
                  "https://api.example.com/v1/me"},
        ScopeCase{"https://api.example.com/v10/me", "https://api.example.com/v1", nullptr},
        ScopeCase{"https://api.example.com/v1/../admin", "https://api.example.com/v1", nullptr}));

struct OpenerCase {
  const char* url;
  bool allowed;
};

class OpenerScopeTest : public ::testing::TestWithParam<OpenerCase> {};

// A test run moves the local API to a port of its own; the scope follows it
// and no longer reaches 3847, where a user's own API may be running.
TEST(HttpScope, FollowsTheLocalApiPortItIsGiven) {
  EXPECT_EQ(http_scope_url("http://127.0.0.1:41234/health", "", 41234),
            std::optional<std::string>("http://127.0.0.1:41234/health"));
  EXPECT_FALSE(http_scope_url("http://127.0.0.1:3847/health", "", 41234).has_value());
  EXPECT_FALSE(http_scope_url("http://127.0.0.1:41234/health", "").has_value());
}

TEST(LocalApiPort, AcceptsOnlyAPlainLoopbackOrigin) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"http://127.0.0.1:41234", 41234},
      {"http://127.0.0.1:41234/", 41234},
      {"http://127.0.0.1", std::nullopt},  // the port must be written out
      {"http://127.0.0.1:41234/x", std::nullopt},
      {"http://127.0.0.1:41234?x", std::nullopt},
      {"https://127.0.0.1:41234", std::nullopt},
      {"http://localhost:41234", std::nullopt},
      {"http://127.0.0.1:041234", std::nullopt},
      {"http://127.0.0.1:41234\";alert(1)//", std::nullopt},
      {"http://evil.example:41234", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [origin, port] : cases) {
    EXPECT_EQ(local_api_port_of(origin), port) << origin;
  }
}

TEST_P(OpenerScopeTest, AllowsOnlyBrowserAndContactSchemes) {
  EXPECT_EQ(opener_url_allowed(GetParam().url), GetParam().allowed) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(Table, OpenerScopeTest,
                         ::testing::Values(OpenerCase{"https://example.com/a", true},
                                           OpenerCase{"HTTP://example.com", true},
                                           OpenerCase{"mailto:a@example.com", true},
                                           OpenerCase{"tel:+123", true},
                                           OpenerCase{"file:///etc/passwd", false},
                                           OpenerCase{"javascript:alert(1)", false},
                                           OpenerCase{"http:example.com", false},
                                           OpenerCase{"lumenary://localhost/", false},
                                           OpenerCase{"https://a\n.example", false},
                                           OpenerCase{"", false}));

}  // namespace
}  // namespace lumenary
