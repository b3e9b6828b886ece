// Start-up configuration: test mode and its own local API, the development
// server, the embedded pages, and where the app starts itself again.
#include "lifecycle/startup_config.h"

#include <gtest/gtest.h>

#include <map>

namespace lumenary {
namespace {

namespace fs = std::filesystem;

// Stands in for the process environment. The returned function owns the map, so it stays valid
// after the argument is gone. A name not in the map gives no value, which is distinct from an
// empty one.
EnvironmentLookup table(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// Leaves dev_build at its default; the start page test sets it for each row.
BuildDefaults release_build() {
  BuildDefaults build;
  build.local_api_port = 3847;
  build.hosted_api_origin = "https://api.example.test";
  build.dev_server_url = "http://localhost:1420/";
  return build;
}

TEST(StartupConfig, TestModeAndItsLocalApiOrigin) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    bool test_mode;
    int port;
    // Stays empty when the variable is unset or ignored, even in test mode.
    std::string test_api_origin;
    std::string test_script;
  };
  const Case cases[] = {
      {"ordinary start", {}, false, 3847, "", ""},
      {"test mode with its own API",
       {{"LUMENARY_TEST_MODE", "1"},
        {"LUMENARY_TEST_API_ORIGIN", "http://127.0.0.1:4100"},
        {"LUMENARY_TEST_SCRIPT", "step()"}},
       true,
       4100,
       "http://127.0.0.1:4100",
       "step()"},
      {"test mode on the default API", {{"LUMENARY_TEST_MODE", "1"}}, true, 3847, "", ""},
      // Outside test mode the test variables change nothing.
      {"not test mode",
       {{"LUMENARY_TEST_MODE", "yes"},
        {"LUMENARY_TEST_API_ORIGIN", "http://127.0.0.1:4100"},
        {"LUMENARY_TEST_SCRIPT", "step()"}},
       false,
       3847,
       "",
       ""},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    auto read = read_startup_config({}, table(entry.environment), std::nullopt, release_build());
    // The result holds either a configuration or an error text, so the type is checked before
    // std::get, which throws on the wrong one.
    ASSERT_TRUE(std::holds_alternative<StartupConfig>(read));
    const auto& config = std::get<StartupConfig>(read);
    EXPECT_EQ(config.test_mode, entry.test_mode);
    EXPECT_EQ(config.local_api_port, entry.port);
    EXPECT_EQ(config.test_api_origin, entry.test_api_origin);
    EXPECT_EQ(config.test_script, entry.test_script);
    // The hosted origin comes from the build defaults and stays the same in every row, in test
    // mode or not.
    EXPECT_EQ(config.hosted_api_origin, "https://api.example.test");
  }
}

TEST(StartupConfig, ATestApiOriginOtherThanLoopbackWithAPortStopsTheStart) {
  // Each origin breaks the required form in one way: a host name in place of the address, the
  // wrong scheme, no port, and a path after the port.
  for (const char* origin : {"http://localhost:4100", "https://127.0.0.1:4100", "http://127.0.0.1",
                             "http://127.0.0.1:4100/path"}) {
    SCOPED_TRACE(origin);
    auto read = read_startup_config(
        {}, table({{"LUMENARY_TEST_MODE", "1"}, {"LUMENARY_TEST_API_ORIGIN", origin}}),
        std::nullopt, release_build());
    ASSERT_TRUE(std::holds_alternative<std::string>(read));
    EXPECT_EQ(std::get<std::string>(read),
              "LUMENARY_TEST_API_ORIGIN must be http://127.0.0.1:PORT");
  }
}

TEST(StartupConfig, StartPageOfReleaseAndDevelopmentBuilds) {
  struct Case {
    const char* name;
    bool dev_build;
    std::map<std::string, std::string> environment;
    std::string start_url;
    std::string app_origin;
  };
  const Case cases[] = {
      {"release", false, {}, "lumenary://localhost/index.html", "lumenary://localhost"},
      // A release build never loads anything but its embedded pages.
      {"release ignores the dev URL",
       false,
       {{"LUMENARY_DEV_URL", "http://localhost:9999/"}},
       "lumenary://localhost/index.html",
       "lumenary://localhost"},
      {"development", true, {}, "http://localhost:1420/", "http://localhost:1420"},
      {"development elsewhere",
       true,
       {{"LUMENARY_DEV_URL", "http://127.0.0.1:5173/app/"}},
       "http://127.0.0.1:5173/app/",
       "http://127.0.0.1:5173"},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    // A new copy for each row keeps one row's dev_build from carrying over to the next.
    BuildDefaults build = release_build();
    build.dev_build = entry.dev_build;
    auto read = read_startup_config({}, table(entry.environment), std::nullopt, build);
    ASSERT_TRUE(std::holds_alternative<StartupConfig>(read));
    EXPECT_EQ(std::get<StartupConfig>(read).start_url, entry.start_url);
    EXPECT_EQ(std::get<StartupConfig>(read).app_origin, entry.app_origin);
  }
}

TEST(StartupConfig, ArgumentsAndTheExecutableFeedTheRelaunch) {
  auto read = read_startup_config({"--a", "b"}, table({}),
                                  fs::path("/opt/build/bin/lumenary-desktop"), release_build());
  const auto& config = std::get<StartupConfig>(read);
  EXPECT_EQ(config.arguments, (std::vector<std::string>{"--a", "b"}));
  EXPECT_EQ(config.executable_dir, fs::path("/opt/build/bin"));
  // This path is not inside an install layout, so the app starts again from the very file it was
  // started from.
  EXPECT_EQ(config.relaunch_target, fs::path("/opt/build/bin/lumenary-desktop"));

  // An unknown executable is not an error: the start goes on, and both paths derived from it stay
  // empty.
  auto unknown = read_startup_config({}, table({}), std::nullopt, release_build());
  EXPECT_TRUE(std::get<StartupConfig>(unknown).executable_dir.empty());
  EXPECT_TRUE(std::get<StartupConfig>(unknown).relaunch_target.empty());
}

}  // namespace
}  // namespace lumenary
