// Usage metering: one row per model call, whoever makes it — chat runs today,
// history digestion and rule mining later — with the four token counts, the
// provider cost and the part of it Lumenary paid (0 when the user's own key
// paid). Rows outlive the conversation they came from: they are the record
// of spend. Same thread rules as the store's database.
#pragma once

#include <cstdint>
#include <string>

#include "storage/database.h"
#include "storage/store.h"

namespace lumenary::server {

struct ModelCallRecord {
  std::string user_id;
  int64_t occurred_at = 0;  // ms since the epoch
  std::string workload;     // "interactive", "history_uploads", "device_sync", …
  std::string subsystem;    // "chat", "digest", "rules", …
  std::string source;       // the conversation's source, may be empty
  std::string model;
  std::string provider;
  std::string thread_id;  // empty when the call belongs to no stored conversation
  std::string run_id;
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_read = 0;
  int64_t cache_write = 0;
  double cost_usd = 0;
  double lumenary_cost_usd = 0;
};

// Stores the row and returns its id.
std::string recordModelCall(Database& db, const ModelCallRecord& call);

// Totals of a conversation's rows (GET /usage/sessions/{threadId}).
UsageTotals threadUsage(Database& db, const std::string& user_id, const std::string& thread_id);

}  // namespace lumenary::server
