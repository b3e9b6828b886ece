// Descriptor handling for starting child processes with posix_spawn: what
// differs between systems is how a pipe is made close-on-exec atomically and
// how every descriptor above standard error is kept out of the child.
// Safe to call from any thread.
#pragma once

#include <spawn.h>

namespace lumenary {

// A pipe with both ends close-on-exec, made without a window in which another
// thread's child could inherit it. 0, or the errno.
int open_close_on_exec_pipe(int fds[2]);

// Arranges that a child started with `actions` and attributes carrying
// `flags` inherits only descriptors 0, 1 and 2, whether or not the others
// are marked close-on-exec (libcurl's sockets are not).
void keep_only_standard_descriptors(posix_spawn_file_actions_t* actions, short* flags);

}  // namespace lumenary
