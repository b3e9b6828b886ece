// Test helper: a fresh temporary directory removed at the end of the test.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace lumenary::testing {

// Gives a test its own directory under the system's temporary path for as long as the object
// lives, and takes file names relative to it. Copying is deleted because two owners of one path
// would each remove the tree.
class TempHome {
 public:
  TempHome() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "lumenary-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in the buffer, so the pattern has to be
    // a writable local string.
    path_ = mkdtemp(pattern.data());
  }
  ~TempHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  auto provider() const {
    // The lambda holds its own copy of the path, so calling it does not depend on this object
    // still being alive.
    return [path = path_]() -> std::optional<std::filesystem::path> { return path; };
  }

  void write(const std::filesystem::path& relative, const std::string& content) const {
    std::filesystem::create_directories((path_ / relative).parent_path());
    std::ofstream out(path_ / relative, std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::string read(const std::filesystem::path& relative) const {
    std::ifstream in(path_ / relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool exists(const std::filesystem::path& relative) const {
    return std::filesystem::exists(path_ / relative);
  }
  unsigned mode(const std::filesystem::path& relative) const {
    struct stat info {};
    if (::stat((path_ / relative).c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace lumenary::testing
