// The memory side of the local API, answered on the I/O thread: the profile
// (what memory holds and how far digestion is), the user's own corrections,
// and the checks an export upload passes before its body is read. The upload
// body itself is streamed to disk by the network layer and ingested by the
// MemoryService.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http/http_types.h"
#include "storage/store.h"

namespace lumenary::server {

class MemoryService;

// Largest export body accepted by POST /ingest/upload.
constexpr uint64_t kUploadLimitBytes = 200ull * 1024 * 1024;

// GET /me/profile.
Response memoryProfile(Store& store, const MemoryService* memory, const std::string& user_id);

// POST /me/corrections {rule, reason?}: the rule is enforced from now on.
Response addCorrection(Store& store, const std::string& user_id, const std::string& body,
                       int64_t now);

// The source named by an upload's query ("chatgpt" or "claude"), or the
// refusal to send before reading the body (unknown source, declared size
// over the limit).
struct UploadCheck {
  std::optional<Response> refusal;
  std::string source;
};
UploadCheck checkUpload(const Request& request);

}  // namespace lumenary::server
