/*
 * Builds the start-up settings in one pass from the arguments, the environment lookup, the
 * executable path and the build defaults. The test-mode switch is read first because the other
 * test variables count only when it is on. A rejected test origin comes back as text in place of
 * the configuration.
 */
#include "lifecycle/startup_config.h"

#include <cstdlib>

#include "relaunch.h"
#include "url_scope.h"

namespace lumenary {

namespace {

std::string origin_of(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return {};
  const auto path_start = url.find('/', scheme_end + 3);
  return url.substr(0, path_start);
}

std::string non_empty(const EnvironmentLookup& environment, const char* name) {
  auto value = environment(name);
  return value ? *value : std::string();
}

}  // namespace

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::variant<StartupConfig, std::string> read_startup_config(
    const std::vector<std::string>& arguments, const EnvironmentLookup& environment,
    const std::optional<std::filesystem::path>& executable, const BuildDefaults& build) {
  StartupConfig config;
  config.test_mode = non_empty(environment, "LUMENARY_TEST_MODE") == "1";
  config.local_api_port = build.local_api_port;
  config.hosted_api_origin = build.hosted_api_origin;
  if (const std::string origin = non_empty(environment, "LUMENARY_TEST_API_ORIGIN");
      config.test_mode && !origin.empty()) {
    auto port = local_api_port_of(origin);
    if (!port) return std::string("LUMENARY_TEST_API_ORIGIN must be http://127.0.0.1:PORT");
    config.local_api_port = *port;
    // Rebuilt from the parsed port, so this text and local_api_port can't disagree.
    config.test_api_origin = "http://127.0.0.1:" + std::to_string(*port);
  }
  if (config.test_mode) config.test_script = non_empty(environment, "LUMENARY_TEST_SCRIPT");
  if (executable) {
    config.executable_dir = executable->parent_path();
    config.relaunch_target = relaunch_path(*executable);
  }
  config.arguments = arguments;
  if (build.dev_build) {
    const std::string dev_url = non_empty(environment, "LUMENARY_DEV_URL");
    // An unset and an empty variable look the same here; both fall back to the build's server.
    config.start_url = dev_url.empty() ? build.dev_server_url : dev_url;
    config.app_origin = origin_of(config.start_url);
  } else {
    config.app_origin = std::string(kAppScheme) + "://localhost";
    config.start_url = config.app_origin + "/index.html";
  }
  return config;
}

}  // namespace lumenary
