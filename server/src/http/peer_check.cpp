/*
 * Finds the uid that owns the client end of a loopback TCP connection. loopbackPeerUid asks the
 * kernel over netlink first and reads the /proc tables only when that lookup could not be carried
 * out. Both ways search from the client's side, so the peer's port is the local one and the
 * server's port the remote one. An empty result means that no owner was established, and callers
 * must not take it for a uid.
 */
#include "http/peer_check.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace lumenary::server {
namespace {

// The port is the hexadecimal text after the last colon: "0100007F:1F90" gives 0x1F90, which is
// 8080. Empty, partly numeric or too large text gives nothing.
std::optional<uint16_t> portOf(std::string_view endpoint) {
  size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view hex = endpoint.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
  if (ec != std::errc() || end != hex.data() + hex.size() || value > 0xffff) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// Reads to the end of the stream without asking for a size, because /proc files report a size of
// zero. A file that cannot be opened gives empty text, in which no socket is found.
std::string readFile(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Both ends of a loopback connection have a row, with the ports swapped. Passing the client's port
// as local_port selects the client's row; swapping the arguments would return the server's own
// uid.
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
    // The fields used are 1 and 2 for the local and remote endpoints, 3 for the state and 7 for
    // the uid, so a row with fewer than eight words cannot be judged.
    if (words.size() < 8) continue;
    if (words[3] == "0A") continue;  // a listening socket is never the client
    // An endpoint that does not parse is an empty optional, which differs from every port, so its
    // row is skipped as well.
    if (portOf(words[1]) != local_port || portOf(words[2]) != remote_port) continue;
    unsigned long uid = 0;
    auto [ptr, ec] = std::from_chars(words[7].data(), words[7].data() + words[7].size(), uid);
    if (ec != std::errc() || ptr != words[7].data() + words[7].size()) continue;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

std::optional<uid_t> loopbackPeerUidFromTables(uint16_t peer_port, uint16_t server_port) {
  // The second table is needed because an IPv4 connection made through an IPv6 socket is listed
  // there.
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto uid = findSocketOwner(readFile(path), peer_port, server_port)) return uid;
  }
  return std::nullopt;
}

namespace {

// A netlink socket closed on every path out.
struct NetlinkSocket {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  NetlinkSocket() = default;
  // Copying is ruled out because two objects would close the same descriptor.
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  ~NetlinkSocket() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

// Writes owner only when it returns kFound. kNotFound is an answer to the question, while
// kUnavailable means that none was obtained and another method may be tried.
DiagLookup socketOwnerByDiag(uint32_t peer_address, uint16_t peer_port, uint32_t server_address,
                             uint16_t server_port, uid_t& owner) {
  NetlinkSocket netlink;
  if (netlink.fd < 0) return DiagLookup::kUnavailable;
  // An answer that takes longer than this means something is wrong; the tables decide then.
  timeval limit{1, 0};
  setsockopt(netlink.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket by its exact identity, not a dump
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  // All state bits are set, so the request does not restrict the socket's state.
  message.request.idiag_states = ~0U;
  // Source is the client's end. Ports and addresses go out in network byte order, and an IPv4
  // address fills only the first word of its array.
  message.request.id.idiag_sport = htons(peer_port);
  message.request.id.idiag_dport = htons(server_port);
  message.request.id.idiag_src[0] = htonl(peer_address);
  message.request.id.idiag_dst[0] = htonl(server_address);
  // No cookie is known beforehand; this value tells the kernel to match on the addresses and ports
  // alone.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  // The port id stays zero, which addresses the message to the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(netlink.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return DiagLookup::kUnavailable;
  }
  // Aligned because the bytes are read in place through nlmsghdr pointers.
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    ssize_t received = recv(netlink.fd, buffer, sizeof buffer, 0);
    if (received < 0 && errno == EINTR) continue;
    // The receive timeout ends here too, so a silent kernel leads to the tables instead of
    // blocking for good.
    if (received <= 0) return DiagLookup::kUnavailable;
    // NLMSG_NEXT subtracts each message from this count, and NLMSG_OK uses the remainder to stop
    // at the end of the received data.
    auto length = static_cast<unsigned>(received);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_seq != 1) continue;
      if (header->nlmsg_type == NLMSG_ERROR) {
        // The length is checked before the payload is read, so a truncated message is not
        // interpreted.
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return DiagLookup::kUnavailable;
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        // ENOENT means the kernel searched and has no such socket, which is final. Other errors
        // say nothing about the socket and let the caller use the tables.
        return error->error == -ENOENT ? DiagLookup::kNotFound : DiagLookup::kUnavailable;
      }
      if (header->nlmsg_type == NLMSG_DONE) return DiagLookup::kNotFound;
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      // The kernel looked the socket up by these; make sure it is the one asked for.
      if (found->id.idiag_sport != htons(peer_port) ||
          found->id.idiag_dport != htons(server_port) ||
          found->id.idiag_src[0] != htonl(peer_address) ||
          found->id.idiag_dst[0] != htonl(server_address)) {
        return DiagLookup::kNotFound;
      }
      owner = static_cast<uid_t>(found->idiag_uid);
      return DiagLookup::kFound;
    }
  }
}

std::optional<uid_t> loopbackPeerUid(uint32_t peer_address, uint16_t peer_port,
                                     uint32_t server_address, uint16_t server_port) {
  uid_t owner = 0;
  switch (socketOwnerByDiag(peer_address, peer_port, server_address, server_port, owner)) {
    case DiagLookup::kFound:
      return owner;
    case DiagLookup::kNotFound:
      // The tables are not consulted after a definite miss; only kUnavailable reaches the fallback
      // below.
      return std::nullopt;
    case DiagLookup::kUnavailable:
      break;
  }
  return loopbackPeerUidFromTables(peer_port, server_port);
}

}  // namespace lumenary::server
