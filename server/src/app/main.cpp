// Entry of the `lumenary` executable: `lumenary serve [options]`.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "app/serve.h"
#include "app/service_command.h"
#include "base/options.h"
#include "build_settings.h"
#include "feedback/feedback.h"

namespace {

// Tells an unset variable (nullopt) from one set to an empty string, which comes back as an
// engaged optional holding no characters.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Takes the directory from the running binary itself, so a start through PATH or a symlink still
// gives the real location; argv[0], resolved against the working directory, is only the fallback.
std::filesystem::path executableDir(const char* argv0) {
  char buffer[PATH_MAX];
  // readlink writes no terminator, so one byte stays free for it; the returned length says where
  // it goes.
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length > 0) {
    buffer[length] = '\0';
    return std::filesystem::path(buffer).parent_path();
  }
  std::error_code ec;
  return std::filesystem::absolute(argv0, ec).parent_path();
}

void usage(std::ostream& out) {
  out << "Usage: lumenary serve [options]\n"
         "       lumenary service install|uninstall|status\n"
         "       lumenary feedback list [--data-dir DIR]\n"
         "       lumenary --version\n";
}

}  // namespace

// Chooses the command by the first argument alone and passes the rest on. Status 2 marks a command
// line that could not be used.
int main(int argc, char** argv) {
  using namespace lumenary::server;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    usage(args.empty() ? std::cerr : std::cout);
    std::cout << serveUsage();
    return args.empty() ? 2 : 0;
  }
  if (args[0] == "--version") {
    std::cout << "lumenary " << lumenary::build_settings::kVersion << "\n";
    return 0;
  }
  if (args[0] == "service") {
    ServiceResult result =
        runServiceCommand(std::vector<std::string>(args.begin() + 1, args.end()),
                          serviceEnvironmentFromProcess(executableDir(argv[0]) / "lumenary"));
    (result.exit_code == 0 ? std::cout : std::cerr) << result.output;
    return result.exit_code;
  }
  if (args[0] == "feedback") {
    // The size is tested first, so args[1] is not read when `feedback` stands alone.
    if (args.size() < 2 || args[1] != "list") {
      std::cerr << "Usage: lumenary feedback list [--data-dir DIR]\n";
      return 2;
    }
    // The same data directory rules as `serve`.
    ServeEnvironment environment{env("XDG_DATA_HOME"), env("HOME"), std::nullopt, {}};
    // Skips the two command words, so `feedback list --data-dir /tmp/x` parses just `--data-dir
    // /tmp/x`. Other serve options are parsed too, yet only data_dir is used below.
    ParsedOptions parsed =
        parseServeOptions(std::vector<std::string>(args.begin() + 2, args.end()), environment);
    if (parsed.show_help) {
      std::cout << "Usage: lumenary feedback list [--data-dir DIR]\n";
      return 0;
    }
    if (!parsed.options) {
      std::cerr << "lumenary: " << parsed.error << "\n";
      return 2;
    }
    return runFeedbackList(parsed.options->data_dir, std::cout, std::cerr);
  }
  if (args[0] != "serve") {
    std::cerr << "lumenary: unknown command: " << args[0] << "\n";
    usage(std::cerr);
    return 2;
  }
  ServeEnvironment environment{env("XDG_DATA_HOME"), env("HOME"), env("LUMENARY_STATIC_DIR"),
                               executableDir(argv[0])};
  ParsedOptions parsed =
      parseServeOptions(std::vector<std::string>(args.begin() + 1, args.end()), environment);
  // Help is answered before the options are tested, so it exits 0 even if parsing produced no
  // options.
  if (parsed.show_help) {
    std::cout << serveUsage();
    return 0;
  }
  if (!parsed.options) {
    std::cerr << "lumenary: " << parsed.error << "\n" << serveUsage();
    return 2;
  }
  return runServer(*parsed.options);
}
