/*
 * Swaps the version folder in an executable's path for `current`, but only when that is a link
 * beside it; /r/1.2/app becomes /r/current/app.
 */
#include "install_layout.h"

namespace lumenary {

std::filesystem::path path_through_current(const std::filesystem::path& executable) {
  const std::filesystem::path version_dir = executable.parent_path();
  const std::filesystem::path root = version_dir.parent_path();
  if (version_dir.empty() || root.empty() || version_dir.filename() == "current") return executable;
  std::error_code error;
  const auto current = root / "current";
  if (!std::filesystem::is_symlink(current, error)) return executable;
  return current / executable.filename();
}

}  // namespace lumenary
