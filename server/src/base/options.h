// Command line of `lumenary serve`. Parsing is pure: the environment and the
// executable's location are passed in, so tests can drive every default.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"

namespace lumenary::server {

struct ServeOptions {
  uint16_t port = 3847;
  std::filesystem::path data_dir;
  std::filesystem::path static_dir;  // empty: no interface is served
  LogLevel log_level = LogLevel::kInfo;
  int64_t access_token_ttl_s = 3600;
  int64_t refresh_token_ttl_s = 30 * 24 * 3600;
  int token_delay_ms = 30;
  int heartbeat_ms = 5000;
  int approval_wait_ms = 5000;
  // Model providers reached with the user's own keys.
  std::string anthropic_base_url = "https://api.anthropic.com";
  std::string openai_base_url;  // empty: no "openai-compatible" provider
  int provider_connect_timeout_ms = 10000;
  int provider_idle_timeout_ms = 120000;
  int provider_retry_backoff_ms = 500;
  int64_t context_chars = 100000;
  int build_step_ms = 1500;
  bool feedback_enabled = true;  // --no-feedback: POST /feedback answers 503
  int mining_delay_ms = 0;
};

struct ServeEnvironment {
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
  std::optional<std::string> static_dir;  // LUMENARY_STATIC_DIR
  std::filesystem::path executable_dir;
};

struct ParsedOptions {
  std::optional<ServeOptions> options;
  bool show_help = false;
  std::string error;  // set when options is empty and help was not asked for
};

// `args` are the words after "serve".
ParsedOptions parseServeOptions(const std::vector<std::string>& args, const ServeEnvironment& env);

// The built interface found by walking up from `start` (build/bin → repo root).
std::filesystem::path findInterfaceDist(const std::filesystem::path& start);

std::string serveUsage();

}  // namespace lumenary::server
