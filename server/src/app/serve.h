// Starts `lumenary serve`: opens the store, marks interrupted runs, binds
// 127.0.0.1, prints "listening on http://127.0.0.1:PORT" as the first line on
// stdout and serves until SIGINT or SIGTERM. Returns the process exit code.
#pragma once

#include "base/options.h"

namespace lumenary::server {

int runServer(const ServeOptions& options);

}  // namespace lumenary::server
