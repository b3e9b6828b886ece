// The memory side of the local API, answered on the I/O thread: the profile
// (what memory holds and how far digestion is), the ingest agent's routes,
// and the checks an export upload passes before its body is read. The upload
// body itself is streamed to disk by the network layer and ingested by the
// MemoryService.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "http/http_types.h"
#include "http/limits.h"
#include "http/router.h"
#include "storage/store.h"

namespace lumenary::server {

class MemoryService;

// GET /me/profile.
Response memoryProfile(Store& store, const MemoryService* memory, const std::string& user_id);

// The source named by an upload's query ("chatgpt" or "claude"), or the
// refusal to send before reading the body (unknown source, declared size
// over the limit).
struct UploadCheck {
  std::optional<Response> refusal;
  std::string source;
};
UploadCheck checkUpload(const Request& request);

// GET /me/profile and the ingest agent's operations under /ingest/.
void registerMemoryRoutes(RouteTable<User>& table, Store& store, MemoryService& memory,
                          Clock clock);

}  // namespace lumenary::server
