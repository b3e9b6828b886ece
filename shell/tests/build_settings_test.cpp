#include "build_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app_version.h"

namespace lumenary {
namespace {

// The generated header carries exactly the values of the settings file.
TEST(BuildSettings, GeneratedHeaderMatchesTheSettingsFile) {
  std::ifstream file(LUMENARY_SETTINGS_FILE);
  auto settings = nlohmann::json::parse(file);
  namespace s = build_settings;
  EXPECT_EQ(s::kProductName, "Lumenary");
  EXPECT_EQ(s::kVersion, "0.3.9");
  EXPECT_EQ(s::kDescription, "Lumenary — Chat interface for Tessera");
  EXPECT_EQ(s::kProductName, settings["productName"].get<std::string>());
  EXPECT_EQ(s::kVersion, settings["version"].get<std::string>());
  EXPECT_EQ(s::kIdentifier, settings["identifier"].get<std::string>());
  EXPECT_EQ(s::kDescription, settings["description"].get<std::string>());
  EXPECT_EQ(s::kLocalApiOrigin, "http://127.0.0.1:3847");
  EXPECT_EQ(s::kUpdateEndpointOrigin, settings["updateEndpointOrigin"].get<std::string>());
  EXPECT_EQ(s::kApiTokenPrefix, settings["apiTokenPrefix"].get<std::string>());
}

// A normal build runs as the settings' version (only the update test's
// fixture build names another one).
TEST(BuildSettings, RunningVersionIsTheSettingsVersion) {
  EXPECT_EQ(app_version(), build_settings::kVersion);
}

}  // namespace
}  // namespace lumenary
