// Who is on the other end of a loopback TCP connection. Linux lists every TCP
// socket with its owner's uid in /proc/net/tcp and /proc/net/tcp6; the client's
// socket is the one whose local port is the peer port and whose remote port is
// ours. The server refuses a connection whose owner it cannot confirm.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace lumenary::server {

// Parses one table's text. Nothing when no connected socket matches.
std::optional<uid_t> findSocketOwner(std::string_view table, uint16_t local_port,
                                     uint16_t remote_port);

// Reads both tables; nothing when the socket cannot be found.
std::optional<uid_t> loopbackPeerUid(uint16_t peer_port, uint16_t server_port);

}  // namespace lumenary::server
