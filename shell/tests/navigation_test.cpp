// Where the main view's navigations go: the app stays on its own page, the
// static documents open in the document window, everything else is outside.
#include "navigation.h"

#include <gtest/gtest.h>

namespace lumenary {
namespace {

TEST(ClassifyNavigation, Table) {
  struct Case {
    const char* url;
    NavigationTarget expected;
  };
  constexpr const char* kOrigin = "lumenary://localhost";
  const Case cases[] = {
      {"lumenary://localhost/index.html", NavigationTarget::kAppPage},
      {"lumenary://localhost/", NavigationTarget::kAppPage},
      {"lumenary://localhost/index.html#x", NavigationTarget::kAppPage},
      {"about:blank", NavigationTarget::kAppPage},
      {"lumenary://localhost/terms.html", NavigationTarget::kDocumentWindow},
      {"lumenary://localhost/privacy.html?x=1#top", NavigationTarget::kDocumentWindow},
      {"lumenary://localhost.evil/terms.html", NavigationTarget::kOutside},
      {"https://example.com/terms.html", NavigationTarget::kOutside},
      {"lumenary-http://localhost/1", NavigationTarget::kOutside},
      {"mailto:a@b.c", NavigationTarget::kOutside},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(classify_navigation(entry.url, kOrigin), entry.expected) << entry.url;
  }
  EXPECT_EQ(classify_navigation("http://localhost:1420/terms.html", "http://localhost:1420"),
            NavigationTarget::kDocumentWindow);
}

}  // namespace
}  // namespace lumenary
