// Who is on the other end of a loopback TCP connection. The client's socket is
// the one whose local end is the peer's address and whose remote end is ours.
// It is looked up by its exact four-tuple through the kernel's socket
// diagnostics (one netlink round trip, whatever the number of sockets on the
// machine); where that interface is unavailable, the /proc/net/tcp and
// /proc/net/tcp6 tables (every TCP socket with its owner's uid) are read
// instead. The server refuses a connection whose owner it cannot confirm.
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
std::optional<uid_t> loopbackPeerUidFromTables(uint16_t peer_port, uint16_t server_port);

enum class DiagLookup { kFound, kNotFound, kUnavailable };

// The owner of the IPv4 TCP socket bound to peer_address:peer_port and
// connected to server_address:server_port (addresses in host byte order),
// asked of the kernel's socket diagnostics.
DiagLookup socketOwnerByDiag(uint32_t peer_address, uint16_t peer_port, uint32_t server_address,
                             uint16_t server_port, uid_t& owner);

// The peer socket's owner: the diagnostics lookup, or the tables when the
// diagnostics interface cannot be used. Nothing when the socket is not found.
std::optional<uid_t> loopbackPeerUid(uint32_t peer_address, uint16_t peer_port,
                                     uint32_t server_address, uint16_t server_port);

}  // namespace lumenary::server
