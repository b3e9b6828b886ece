// What the application starts with: read once at start-up from the command
// line, the environment and the build settings, before any window exists.
// Pure: the environment is passed in, so tests give it as a table.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace lumenary {

// The app's own scheme, serving the embedded interface.
inline constexpr const char* kAppScheme = "lumenary";

struct StartupConfig {
  bool test_mode = false;  // LUMENARY_TEST_MODE=1: notes on stderr, non-unique application
  // A test run's own local API ("http://127.0.0.1:PORT"), so suites never
  // meet a user's running API; empty outside test mode.
  std::string test_api_origin;
  int local_api_port = 0;
  std::string hosted_api_origin;  // empty: no hosted API
  std::string start_url;          // the embedded index or the development server
  std::string app_origin;         // scheme://host of start_url
  // Run in the page after every load of the main view (test mode only).
  std::string test_script;
  std::filesystem::path executable_dir;   // empty when unknown
  std::filesystem::path relaunch_target;  // empty when unknown
  std::vector<std::string> arguments;     // argv[1…], passed on to a relaunch
};

// What the build decides.
struct BuildDefaults {
  bool dev_build = false;
  std::string dev_server_url;
  std::string hosted_api_origin;
  int local_api_port = 0;
};

// Returns the value of an environment variable, or nothing when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_environment(const char* name);

// The configuration, or the failure text for a start that cannot go on
// (a test API origin that is not exactly http://127.0.0.1:PORT).
// `executable` is the running executable's path when known.
std::variant<StartupConfig, std::string> read_startup_config(
    const std::vector<std::string>& arguments, const EnvironmentLookup& environment,
    const std::optional<std::filesystem::path>& executable, const BuildDefaults& build);

}  // namespace lumenary
