/*
 * Both functions fill a ChildSpec and pass it to the shared child-process layer: one folds the
 * finished child's outcome into a ProcessResult, the other returns once the child is spawned.
 */
#include "process.h"

#include <cstring>

#include "child_process.h"

namespace lumenary::watch {

ProcessResult run_process(const std::vector<std::string>& argv) {
  ChildSpec spec;
  spec.argv = argv;
  spec.search_path = true;
  const ChildRun run = run_child(spec, /*merge_output=*/true);
  ProcessResult result;
  result.started = run.started;
  result.output = run.out;
  if (!run.started || run.error != 0) result.error = std::strerror(run.error);
  // A child that ran but did not exit by itself gives -1, so callers testing for 0 reject it too.
  result.exit_code = run.exited ? run.exit_code : -1;
  return result;
}

std::optional<std::string> start_detached(const std::vector<std::string>& argv,
                                          const std::string& log_path) {
  ChildSpec spec;
  spec.argv = argv;
  spec.new_session = true;
  spec.output_path = log_path;
  const SpawnedChild child = spawn_child(spec);
  if (!child.started()) return std::strerror(child.error);
  // The agent outlives this command; it is reaped when this process ends.
  return std::nullopt;
}

}  // namespace lumenary::watch
