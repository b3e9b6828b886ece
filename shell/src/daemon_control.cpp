/*
 * Runs the watcher sidecar as a blocking child process and maintains the token line in the user's
 * environment file. Both commands report through CommandOutcome, with causes turned into readable
 * text. The file update is split: one function computes the new text from the old, the other does
 * the checks and the disk work around it.
 */
#include "daemon_control.h"

#include "child_process.h"

namespace lumenary {

std::optional<std::filesystem::path> find_sidecar(const std::filesystem::path& directory) {
  for (const char* name : kSidecarNames) {
    std::error_code error;
    const auto candidate = directory / name;
    // The error-code form does not throw: a candidate that cannot be examined counts as absent and
    // the next name is tried.
    if (std::filesystem::exists(candidate, error)) return candidate;
  }
  return std::nullopt;
}

CommandOutcome run_sidecar(const std::filesystem::path& executable_dir, const std::string& first,
                           const std::string& second, const std::optional<std::string>& memory_url,
                           const StopSignal* stop) {
  if (executable_dir.empty()) return CommandOutcome::Failure("executable has no parent directory");
  auto sidecar = find_sidecar(executable_dir);
  if (!sidecar) {
    return CommandOutcome::Failure("watcher sidecar not found next to " + executable_dir.string());
  }
  ChildSpec spec;
  spec.argv = {sidecar->string(), first, second};
  // An empty URL still sets the variable, to an empty value; only an absent one leaves the
  // inherited environment as it is.
  if (memory_url) spec.environment_overrides.push_back("LUMENARY_MEMORY_URL=" + *memory_url);
  const ChildRun run = run_child(spec, /*merge_output=*/false, stop);
  // Tested first, so that a child ended by the stop signal is reported as such and not as an
  // ordinary failed run.
  if (run.stopped) return CommandOutcome::Failure(kSidecarStopped);
  if (!run.started || run.error != 0) {
    return CommandOutcome::Failure("failed to run watcher sidecar: " + os_error_text(run.error));
  }
  // Only a normal exit with code 0 succeeds, and its standard error is then dropped. A non-zero
  // code or death by a signal goes on to the failure text.
  if (run.exited && run.exit_code == 0) return CommandOutcome::Ok(decode_utf8_lossy(run.out));
  const std::string combined = decode_utf8_lossy(run.out) + decode_utf8_lossy(run.err);
  return CommandOutcome::Failure(std::string(trim_white_space(combined)));
}

// For example, "A=1\r\n  LUMENARY_TOKEN=old\nB=2" with the token "new" gives
// "A=1\nB=2\nLUMENARY_TOKEN=new\n". A commented line such as "#LUMENARY_TOKEN=old" is kept,
// because the key must come first after the white space.
std::string credential_file_text(const std::string& existing, const std::string& token) {
  static constexpr std::string_view kKey = "LUMENARY_TOKEN=";
  std::string result;
  size_t start = 0;
  while (start < existing.size()) {
    size_t end = existing.find('\n', start);
    if (end == std::string::npos) end = existing.size();
    std::string_view line(existing.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view left_trimmed = line;
    while (!left_trimmed.empty() && (left_trimmed.front() == ' ' || left_trimmed.front() == '\t' ||
                                     left_trimmed.front() == '\r' || left_trimmed.front() == '\f' ||
                                     left_trimmed.front() == '\v')) {
      left_trimmed.remove_prefix(1);
    }
    if (left_trimmed.substr(0, kKey.size()) != kKey) {
      // The line is kept with its own indentation; the trimmed view serves only the comparison.
      result.append(line);
      result.push_back('\n');
    }
    // Steps over the line feed. After a last line without one this lands past the end and stops
    // the loop, and a final line feed adds no empty line.
    start = end + 1;
  }
  result.append(kKey);
  result.append(token);
  result.push_back('\n');
  return result;
}

CommandOutcome store_daemon_credential(const HomeProvider& home, const std::string& token) {
  // A line break in the token would smuggle extra lines into the file.
  if (token.find_first_of("\r\n") != std::string::npos) {
    return CommandOutcome::Failure("The daemon token must not contain line breaks");
  }
  auto directory = home();
  if (!directory) return CommandOutcome::Failure("Could not find home directory");
  const auto folder = *directory / ".lumenary";
  // The folder must exist before the file can be written into it; on a first run it may not.
  if (auto failure = make_directories(folder)) return CommandOutcome::Failure(*failure);
  const auto path = folder / ".env";
  auto existing = read_text_file(path);
  const std::string old_text =
      std::holds_alternative<std::string>(existing) ? std::get<std::string>(existing) : "";
  if (auto failure = replace_file_private(path, credential_file_text(old_text, token))) {
    return CommandOutcome::Failure(*failure);
  }
  return CommandOutcome::Ok();
}

}  // namespace lumenary
