/*
 * Reads the agent's token and origin from the credential file and notices when that file changes.
 * CredentialFile::refresh compares a fresh stat with the one it remembers and, on a difference,
 * passes the text to parse_credentials. The agent calls it on every pass before it looks at
 * credentials().
 */
#include "agent_config.h"

#include <sys/stat.h>

#include "file_util.h"

namespace lumenary::watch {

Credentials parse_credentials(std::string_view text) {
  Credentials result;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is still parsed; the remainder then becomes empty and ends the
    // loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    std::string_view value = line.substr(equals + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      // Quotes go before trimming, so blanks inside them are dropped as well: LUMENARY_TOKEN=" abc
      // " gives abc.
      value = value.substr(1, value.size() - 2);
    }
    if (key == "LUMENARY_TOKEN") result.token = std::string(trim_white_space(value));
    if (key == "LUMENARY_MEMORY_URL") result.memory_url = std::string(trim_white_space(value));
  }
  return result;
}

bool CredentialFile::refresh() {
  struct stat info {};
  const bool exists = ::stat(path_.c_str(), &info) == 0;
  const long long mtime_ns =
      exists ? static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec
             : -1;
  // A size of -1 stands for "no file", so an empty file, with size 0, counts as present.
  if (loaded_ && exists == (size_ >= 0) &&
      (!exists || (info.st_dev == device_ && info.st_ino == inode_ && info.st_size == size_ &&
                   mtime_ns == mtime_ns_))) {
    return false;
  }
  loaded_ = true;
  device_ = exists ? info.st_dev : 0;
  inode_ = exists ? info.st_ino : 0;
  size_ = exists ? info.st_size : -1;
  mtime_ns_ = mtime_ns;
  Credentials next;
  if (exists) {
    auto bytes = read_file_bytes(path_);
    if (auto* text = std::get_if<std::string>(&bytes)) next = parse_credentials(*text);
  }
  // A missing or unreadable file leaves next empty, which drops the old token.
  credentials_ = std::move(next);
  return true;
}

}  // namespace lumenary::watch
