/*
 * Finds the uid that owns the client end of a loopback connection by scanning the kernel's socket
 * tables as text. loopbackPeerUid reads the IPv4 table, then the IPv6 one, and findSocketOwner
 * returns the uid of the first row whose two ports match. Rows that are too short or do not parse
 * are passed over.
 */
#include "peer_check.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace lumenary::server {
namespace {

// Takes the hex digits after the last colon: "0100007F:1F90" gives 0x1F90, port 8080. Trailing
// characters or a value above 0xffff give nothing.
std::optional<uint16_t> portOf(std::string_view endpoint) {
  size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view hex = endpoint.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
  if (ec != std::errc() || end != hex.data() + hex.size() || value > 0xffff) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::string readFile(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<uid_t> findSocketOwner(std::string_view table, uint16_t local_port,
                                     uint16_t remote_port) {
  size_t start = 0;
  bool header = true;
  while (start < table.size()) {
    size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    std::string line(table.substr(start, end - start));
    start = end + 1;
    if (header) {
      header = false;
      continue;
    }
    std::istringstream fields(line);
    std::vector<std::string> words;
    std::string word;
    while (words.size() < 8 && fields >> word) words.push_back(word);
    if (words.size() < 8) continue;
    if (words[3] == "0A") continue;  // a listening socket is never the client
    // Both ends of a loopback connection are listed, with the ports swapped, so this order picks
    // the client's row and not the server's. An endpoint without a valid port never equals a port
    // and is skipped too.
    if (portOf(words[1]) != local_port || portOf(words[2]) != remote_port) continue;
    unsigned long uid = 0;
    auto [ptr, ec] = std::from_chars(words[7].data(), words[7].data() + words[7].size(), uid);
    if (ec != std::errc() || ptr != words[7].data() + words[7].size()) continue;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

std::optional<uid_t> loopbackPeerUid(uint16_t peer_port, uint16_t server_port) {
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto uid = findSocketOwner(readFile(path), peer_port, server_port)) return uid;
  }
  return std::nullopt;
}

}  // namespace lumenary::server
