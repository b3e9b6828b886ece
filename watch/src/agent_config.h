// What the agent needs from the daemon credential file ~/.lumenary/.env: its
// API token (LUMENARY_TOKEN=) and, when present, the API origin
// (LUMENARY_MEMORY_URL=). The file is re-read whenever its identity (inode,
// size, modification time) changes, so a re-provisioned token takes effect
// without a restart.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumenary::watch {

struct Credentials {
  std::string token;       // empty: none yet
  std::string memory_url;  // empty: not in the file
};

// Parses the credential file's text: KEY=value lines (a trailing carriage
// return dropped, leading white space before the key ignored); the last line
// of a key wins. Surrounding quotes are not part of the value.
Credentials parse_credentials(std::string_view text);

class CredentialFile {
 public:
  explicit CredentialFile(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }
  // Re-reads the file when it changed since the last call (always on the
  // first call); true when it was re-read.
  bool refresh();
  const Credentials& credentials() const { return credentials_; }

 private:
  std::filesystem::path path_;
  Credentials credentials_;
  bool loaded_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  off_t size_ = -1;
  long long mtime_ns_ = -1;
};

}  // namespace lumenary::watch
