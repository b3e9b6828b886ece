/*
 * Writes one row per model call into usage_records and sums those rows again for a single thread.
 * The two functions share nothing but the table, and the caller supplies ids, counts and costs
 * ready-made.
 */
#include "usage/usage_meter.h"

#include "base/ids.h"

namespace lumenary::server {

std::string recordModelCall(Database& db, const ModelCallRecord& c) {
  const std::string id = newId("use_");
  // Turns an empty thread or run id into an empty optional instead of an empty string; these two
  // columns allow NULL.
  auto optional = [](const std::string& text) {
    return text.empty() ? std::optional<std::string>() : std::optional<std::string>(text);
  };
  Statement s = db.prepare(
      "INSERT INTO usage_records (id, user_id, occurred_at, workload, subsystem, source, model, "
      "provider, thread_id, run_id, input_tokens, output_tokens, cache_read_tokens, "
      "cache_write_tokens, cost_usd, lumenary_cost_usd) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?, ?, ?, ?)");
  s.bind(1, id).bind(2, c.user_id).bind(3, c.occurred_at).bind(4, c.workload);
  s.bind(5, c.subsystem).bind(6, c.source).bind(7, c.model).bind(8, c.provider);
  s.bind(9, optional(c.thread_id)).bind(10, optional(c.run_id));
  s.bind(11, c.input).bind(12, c.output).bind(13, c.cache_read).bind(14, c.cache_write);
  s.bind(15, c.cost_usd).bind(16, c.lumenary_cost_usd);
  s.run();
  return id;
}

UsageTotals threadUsage(Database& db, const std::string& user_id, const std::string& thread_id) {
  // SUM over no rows is NULL, so COALESCE makes an unknown thread, or one of another user, come
  // out as zeros.
  Statement s = db.prepare(
      "SELECT COUNT(*), COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0), "
      "COALESCE(SUM(cache_read_tokens), 0), COALESCE(SUM(cache_write_tokens), 0), "
      "COALESCE(SUM(cost_usd), 0) FROM usage_records WHERE user_id = ? AND thread_id = ?");
  s.bind(1, user_id).bind(2, thread_id);
  UsageTotals u;
  if (s.step()) {
    u.calls = s.integer(0);
    u.input = s.integer(1);
    u.output = s.integer(2);
    u.cache_read = s.integer(3);
    u.cache_write = s.integer(4);
    u.cost_usd = s.real(5);
  }
  return u;
}

}  // namespace lumenary::server
