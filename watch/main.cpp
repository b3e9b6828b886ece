// lumenary-watch: the ingest daemon sidecar.
//   lumenary-watch watch --status      prints "watch agent: running|installed|not-installed"
//   lumenary-watch watch --install     registers and starts the agent (LUMENARY_MEMORY_URL
//   recorded) lumenary-watch watch --uninstall   stops and removes the agent lumenary-watch agent
//   the agent itself
// Exit code 0 on success; a message on standard error and 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "watch_service.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: lumenary-watch watch --status|--install|--uninstall\n"
               "       lumenary-watch agent\n");
  return 2;
}

int emit(const lumenary::watch::CommandResult& result) {
  std::fputs(result.output.c_str(), stdout);
  std::fputs(result.error.c_str(), stderr);
  return result.exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lumenary::watch;
  const WatchEnvironment environment = WatchEnvironment::from_process();
  if (argc == 2 && std::string(argv[1]) == "agent") return run_agent(environment);
  if (argc != 3 || std::string(argv[1]) != "watch") return usage();
  const std::string action = argv[2];
  if (action == "--status") return emit(watch_status(environment));
  if (action == "--install") {
    const char* url = std::getenv("LUMENARY_MEMORY_URL");
    return emit(watch_install(environment, url != nullptr ? url : ""));
  }
  if (action == "--uninstall") return emit(watch_uninstall(environment));
  return usage();
}
