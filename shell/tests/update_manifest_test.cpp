// Version order and the update manifest: what is offered, and what is refused.
#include "update_manifest.h"

#include <gtest/gtest.h>

namespace lumenary {
namespace {

// Feeds literal strings to the version comparison, the manifest parser and the address check, and
// compares the answers with fixed expectations. A malformed version gives no order at all, and a
// bad manifest gives a ManifestFailure whose message is matched word for word, so rewording a
// message means changing the table here too.
TEST(UpdateVersions, CompareAsSemanticVersions) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> order;
  };
  const Case cases[] = {
      {"0.3.9", "0.4.0", -1},
      {"0.10.0", "0.9.9", 1},
      {"1.0.0", "1.0.0", 0},
      {"v1.2.3", "1.2.3", 0},
      {"1.0.0-rc.1", "1.0.0", -1},  // a pre-release is lower than its release
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // numbers before words
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},      // numerically
      {"1.0.0-rc.1", "1.0.0-beta", 1},
      {"1.0.0+build.5", "1.0.0", 0},  // build metadata does not order
      {"1.0", "1.0.0", std::nullopt},
      {"1.0.0.0", "1.0.0", std::nullopt},
      {"01.0.0", "1.0.0", std::nullopt},
      {"1.0.0-", "1.0.0", std::nullopt},
      {"1.0.0-01", "1.0.0", std::nullopt},
      {"", "1.0.0", std::nullopt},
      {"x.y.z", "1.0.0", std::nullopt},
  };
  for (const Case& c : cases) {
    auto order = compare_versions(c.a, c.b);
    // Only the sign counts, so a result of -5 becomes -1 and matches. An empty result stays empty
    // and is compared with std::nullopt.
    if (order) *order = *order < 0 ? -1 : *order > 0 ? 1 : 0;
    EXPECT_EQ(order, c.order) << c.a << " vs " << c.b;
  }
}

TEST(UpdateManifest, GivesThisPlatformsOfferOrSaysWhatIsWrong) {
  const std::string good =
      R"({"version":"0.4.0","notes":"Faster start","pub_date":"2026-12-01T00:00:00Z",
    "platforms":{"linux-x86_64":{"url":"https://dl.example/p.tar.gz","signature":"sig"}}})";
  auto offer = parse_update_manifest(good);
  // The assertion has to come before std::get, which throws when the variant holds the failure
  // instead.
  ASSERT_TRUE(std::holds_alternative<UpdateOffer>(offer));
  const auto& o = std::get<UpdateOffer>(offer);
  EXPECT_EQ(o.version, "0.4.0");
  EXPECT_EQ(o.notes, "Faster start");
  EXPECT_EQ(o.date, "2026-12-01T00:00:00Z");
  EXPECT_EQ(o.url, "https://dl.example/p.tar.gz");
  EXPECT_EQ(o.signature, "sig");

  // The entries fail at later and later points of the manifest. `[]` is valid JSON, yet it shares
  // the message of text that does not parse.
  const std::pair<const char*, const char*> bad[] = {
      {"not json", "the update manifest is not JSON"},
      {"[]", "the update manifest is not JSON"},
      {R"({"version":"soon","platforms":{}})", "the update manifest has no valid version"},
      {R"({"version":"0.4.0"})", "the update manifest lists no platforms"},
      {R"({"version":"0.4.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})",
       "the update manifest has no package for linux-x86_64"},
      {R"({"version":"0.4.0","platforms":{"linux-x86_64":{"url":"u"}}})",
       "the update manifest's package has no address or signature"},
  };
  for (const auto& [text, failure] : bad) {
    auto result = parse_update_manifest(text);
    ASSERT_TRUE(std::holds_alternative<ManifestFailure>(result)) << text;
    EXPECT_EQ(std::get<ManifestFailure>(result).message, failure);
  }
}

TEST(UpdateManifest, OnlyHttpsUnlessATestServesOnLoopback) {
  EXPECT_TRUE(update_url_allowed("https://downloads.lumenary.app/latest.json", false));
  EXPECT_FALSE(update_url_allowed("http://downloads.lumenary.app/latest.json", false));
  EXPECT_FALSE(update_url_allowed("http://127.0.0.1:8000/latest.json", false));
  EXPECT_TRUE(update_url_allowed("http://127.0.0.1:8000/latest.json", true));
  EXPECT_FALSE(update_url_allowed("http://evil.example/latest.json", true));
  EXPECT_FALSE(update_url_allowed("file:///etc/passwd", true));
}

}  // namespace
}  // namespace lumenary
