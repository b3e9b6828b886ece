// Socket calls whose close-on-exec and SIGPIPE flags differ between systems.
// Every socket made here is close-on-exec from the start; a write to a peer
// that went away fails with EPIPE instead of raising SIGPIPE.
// Safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace lumenary {

// socket(2) for a stream socket of `family`; the descriptor or -1 (errno set).
int open_stream_socket(int family);

// accept(2) of one connection, returned non-blocking; the descriptor or -1.
int accept_non_blocking(int listener);

// send(2) that never raises SIGPIPE.
ssize_t send_without_sigpipe(int fd, const void* data, size_t size);

}  // namespace lumenary
