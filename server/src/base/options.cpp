/*
 * Turns the arguments of the serve command and a few environment values into one set of options.
 * Arguments are read first, left to right, and the first bad one ends the parse with an error
 * text. Only then are the two directories settled, because an explicit flag must win over the
 * environment and the environment over a computed default. Callers must look at show_help and
 * error before using the options, which are filled in only at the very end.
 */
#include "base/options.h"

#include <charconv>
#include <system_error>

namespace lumenary::server {
namespace fs = std::filesystem;
namespace {

// Accepts a whole decimal number within min and max, both included, and leaves out unchanged on
// failure.
bool parseInteger(const std::string& text, int64_t min, int64_t max, int64_t& out) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Requiring the parse to stop at the end of the text rejects "80x"; an empty text or one too
  // large for 64 bits sets ec instead.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (value < min || value > max) return false;
  out = value;
  return true;
}

}  // namespace

// Looks for a built interface in start and up to five directories above it, and returns an empty
// path when there is none.
fs::path findInterfaceDist(const fs::path& start) {
  std::error_code ec;
  fs::path dir = start;
  for (int depth = 0; depth < 6 && !dir.empty(); ++depth) {
    fs::path candidate = dir / "interface" / "dist";
    // Passing ec makes the check return false on an unreadable path instead of throwing. The index
    // file is required, so an empty dist directory doesn't count.
    if (fs::is_regular_file(candidate / "index.html", ec)) return candidate;
    fs::path parent = dir.parent_path();
    // The root is its own parent, so the climb would otherwise test it again.
    if (parent == dir) break;
    dir = parent;
  }
  return {};
}

// Names and defaults here are plain text, separate from the parser, so a changed option has to be
// edited in both places.
std::string serveUsage() {
  return "Usage: lumenary serve [options]\n"
         "  --port N                 TCP port on 127.0.0.1 (default 3847; 0 picks a free one)\n"
         "  --data-dir DIR           where the database lives (default "
         "$XDG_DATA_HOME/lumenary)\n"
         "  --static-dir DIR         built interface to serve (default $LUMENARY_STATIC_DIR,\n"
         "                           else interface/dist found above the executable)\n"
         "  --log-level LEVEL        error, warn, info or debug (default info)\n"
         "  --access-token-ttl S     access token lifetime in seconds (default 3600)\n"
         "  --token-delay-ms MS      pause between tokens of the offline models (default 30)\n"
         "  --heartbeat-ms MS        idle time before a replay heartbeat (default 5000)\n"
         "  --approval-wait-ms MS    how long a demo run waits for approval (default 5000)\n"
         "  --anthropic-base-url URL where the Anthropic adapter sends Messages API calls\n"
         "                           (default https://api.anthropic.com; a proxy or a test "
         "server)\n"
         "  --openai-base-url URL    adds the provider \"openai-compatible\": any server speaking\n"
         "                           Chat Completions at URL (e.g. http://127.0.0.1:8080/v1 for\n"
         "                           llama.cpp, http://127.0.0.1:11434/v1 for Ollama); its key\n"
         "                           may be empty; its models come from URL/models\n"
         "  --provider-connect-timeout-ms MS  connect time-out of provider calls (default 10000)\n"
         "  --provider-idle-timeout-ms MS     a provider silent this long fails the turn\n"
         "                                    (default 120000)\n"
         "  --provider-retry-backoff-ms MS    pause before the one retry of a failed call that\n"
         "                                    sent no text yet (default 500)\n"
         "  --context-chars N        earlier turns sent to a provider, oldest dropped first\n"
         "                           (default 100000 characters)\n"
         "  --build-step-ms MS       pace of a demo build's steps (default 1500)\n"
         "  --no-feedback            answer POST /feedback with 503 (no feedback channel)\n"
         "  --mining-delay-ms MS     extra time each rule-mining pass takes, to watch it in tests\n"
         "                           (default 0)\n";
}

// Parses args, which must not include the program or command name, since any word that isn't an
// option is an error. A repeated option is allowed and the last value wins.
ParsedOptions parseServeOptions(const std::vector<std::string>& args, const ServeEnvironment& env) {
  ParsedOptions result;
  ServeOptions options;
  std::optional<fs::path> data_dir;
  std::optional<fs::path> static_dir;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    // Help ends the parse at once, so later arguments aren't checked, but an error in an earlier
    // one is reported first.
    if (name == "--help" || name == "-h") {
      result.show_help = true;
      return result;
    }
    // The one flag without a value; it must be handled before the next argument is taken as one.
    if (name == "--no-feedback") {
      options.feedback_enabled = false;
      continue;
    }
    // With no argument left, an option is told it lacks a value, and any other word is called
    // unknown.
    if (i + 1 >= args.size()) {
      result.error =
          name.rfind("--", 0) == 0 ? "Missing value for " + name : "Unknown argument: " + name;
      return result;
    }
    // Takes the next argument whatever it looks like, so "--data-dir --port" uses "--port" as the
    // directory. The increment also makes the loop skip it.
    const std::string& value = args[++i];
    int64_t number = 0;
    // Checks the range and writes the error text itself, so each branch below only has to return.
    // The upper limits also make the later casts to smaller types lossless.
    auto numeric = [&](int64_t min, int64_t max) {
      if (parseInteger(value, min, max, number)) return true;
      result.error = "Invalid value for " + name + ": " + value;
      return false;
    };
    if (name == "--port") {
      if (!numeric(0, 65535)) return result;
      options.port = static_cast<uint16_t>(number);
    } else if (name == "--data-dir") {
      data_dir = fs::path(value);
    } else if (name == "--static-dir") {
      static_dir = fs::path(value);
    } else if (name == "--log-level") {
      if (!parseLogLevel(value, options.log_level)) {
        result.error = "Invalid value for --log-level: " + value;
        return result;
      }
    } else if (name == "--access-token-ttl") {
      // The upper limit is 365 days, or 31,536,000 seconds.
      if (!numeric(1, 365LL * 24 * 3600)) return result;
      options.access_token_ttl_s = number;
    } else if (name == "--token-delay-ms") {
      if (!numeric(0, 60000)) return result;
      options.token_delay_ms = static_cast<int>(number);
    } else if (name == "--heartbeat-ms") {
      if (!numeric(10, 600000)) return result;
      options.heartbeat_ms = static_cast<int>(number);
    } else if (name == "--approval-wait-ms") {
      if (!numeric(0, 3600000)) return result;
      options.approval_wait_ms = static_cast<int>(number);
    } else if (name == "--anthropic-base-url" || name == "--openai-base-url") {
      // Only the start of the URL is checked; the rest is kept as typed.
      if (value.rfind("http://", 0) != 0 && value.rfind("https://", 0) != 0) {
        result.error = "Invalid value for " + name + ": " + value + " (an http:// or https:// URL)";
        return result;
      }
      (name == "--anthropic-base-url" ? options.anthropic_base_url : options.openai_base_url) =
          value;
    } else if (name == "--provider-connect-timeout-ms") {
      if (!numeric(100, 600000)) return result;
      options.provider_connect_timeout_ms = static_cast<int>(number);
    } else if (name == "--provider-idle-timeout-ms") {
      if (!numeric(100, 3600000)) return result;
      options.provider_idle_timeout_ms = static_cast<int>(number);
    } else if (name == "--provider-retry-backoff-ms") {
      if (!numeric(0, 60000)) return result;
      options.provider_retry_backoff_ms = static_cast<int>(number);
    } else if (name == "--context-chars") {
      if (!numeric(0, 100000000)) return result;
      options.context_chars = number;
    } else if (name == "--build-step-ms") {
      if (!numeric(1, 600000)) return result;
      options.build_step_ms = static_cast<int>(number);
    } else if (name == "--mining-delay-ms") {
      if (!numeric(0, 600000)) return result;
      options.mining_delay_ms = static_cast<int>(number);
    } else {
      result.error = "Unknown option: " + name;
      return result;
    }
  }

  // Order of choice: the flag, then XDG_DATA_HOME, then the home directory. A relative
  // XDG_DATA_HOME is passed over, as the XDG base directory specification asks, and with home
  // "/home/u" the result is "/home/u/.local/share/lumenary".
  if (data_dir) {
    options.data_dir = *data_dir;
  } else if (env.xdg_data_home && !env.xdg_data_home->empty() &&
             fs::path(*env.xdg_data_home).is_absolute()) {
    options.data_dir = fs::path(*env.xdg_data_home) / "lumenary";
  } else if (env.home && !env.home->empty()) {
    options.data_dir = fs::path(*env.home) / ".local" / "share" / "lumenary";
  } else {
    // The server can't run without a place for its database, so this is an error rather than a
    // guess.
    result.error = "Could not find home directory; pass --data-dir";
    return result;
  }

  if (static_dir) {
    options.static_dir = *static_dir;
  } else if (env.static_dir && !env.static_dir->empty()) {
    options.static_dir = *env.static_dir;
  } else {
    // May be empty when no built interface is found, which is not treated as an error here.
    options.static_dir = findInterfaceDist(env.executable_dir);
  }
  // Reached only when everything parsed, so a result with an error never carries half-filled
  // options.
  result.options = options;
  return result;
}

}  // namespace lumenary::server
