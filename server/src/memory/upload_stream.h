// POST /ingest/upload: the head is checked before a byte of the body is read;
// the body (up to 200 MB) streams to a private file, never into memory, and
// the memory worker parses it while the connection waits without blocking.
#pragma once

#include <functional>
#include <optional>

#include "http/exchange.h"
#include "memory/memory_service.h"
#include "storage/store.h"

namespace lumenary::server {

void registerUploadStream(StreamRoutes& streams, MemoryService& memory,
                          std::function<std::optional<User>(const Request&)> authenticate);

}  // namespace lumenary::server
