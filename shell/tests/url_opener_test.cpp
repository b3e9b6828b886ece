#include "url_opener.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "temp_home.h"

namespace lumenary {
namespace {

using testing::TempHome;

// Points the opener at a script that records its arguments, one per line.
class UrlOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("opener.sh",
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$0.log\"; done\n");
    ::chmod((dir_.path() / "opener.sh").c_str(), 0700);
    ::setenv(kUrlOpenerVariable, (dir_.path() / "opener.sh").c_str(), 1);
  }
  void TearDown() override { ::unsetenv(kUrlOpenerVariable); }

  std::string wait_for_log() {
    for (int i = 0; i < 500 && !dir_.exists("opener.sh.log"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return dir_.read("opener.sh.log");
  }

  TempHome dir_;
};

TEST_F(UrlOpenerTest, PassesTheUrlAsOneUninterpretedArgument) {
  const std::string url = "https://example.com/a b?x=$(touch pwned)&y=`id`;z";
  EXPECT_FALSE(open_url(url).has_value());
  EXPECT_EQ(wait_for_log(), url + "\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(UrlOpenerTest, RefusesUrlsOutsideTheScopeWithoutStartingAnything) {
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.com/"}) {
    auto failure = open_url(url);
    ASSERT_TRUE(failure.has_value()) << url;
    EXPECT_NE(failure->find("Not allowed"), std::string::npos);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(dir_.exists("opener.sh.log"));
}

TEST_F(UrlOpenerTest, RevealOpensTheContainingFolder) {
  dir_.write("folder/file.txt", "x");
  EXPECT_FALSE(reveal_item((dir_.path() / "folder/file.txt").string()).has_value());
  EXPECT_EQ(wait_for_log(), (dir_.path() / "folder").string() + "\n");
  EXPECT_TRUE(reveal_item("relative/path").has_value());
  EXPECT_TRUE(reveal_item((dir_.path() / "missing").string()).has_value());
}

TEST(UrlOpenerStartTest, AMissingCommandIsAFailure) {
  auto failure = spawn_detached({"/nonexistent/lumenary-opener"});
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find("No such file"), std::string::npos) << *failure;
}

}  // namespace
}  // namespace lumenary
