/*
 * Maps a BuildRecord to a row of builds and its BuildEvents to numbered rows of build_events, and
 * reads both back. create() and save() each open a transaction, write the row, let append() number
 * and insert the events, then commit. Whole builds are read through one column list and one row
 * reader, so a build looks the same whether fetched by id or among the running ones. Usage, PR
 * links and the steerer verdict are held as JSON text, and the reader falls back to empty values
 * when that text does not parse.
 */
#include "builds/build_store.h"

namespace lumenary::server {
using nlohmann::json;

namespace {

// The order is a contract: readBuild() fetches these columns by position 0 to 16 and create()
// binds them as 1 to 17, so usage is column 9 when read and parameter 10 when written.
const char* const kBuildColumns =
    "id, user_id, chat_thread_id, scenario, identifier, title, seeded_intent, status, phase, "
    "usage, pr_urls, steerer, error, started_at, updated_at, ended_at, steps_done";

// These key names are the stored format that usageFromText() looks up; after a rename, rows
// already written would read back as zero for that count.
json usageToJson(const BuildUsage& u) {
  return json{{"input", u.input},
              {"output", u.output},
              {"cacheRead", u.cache_read},
              {"cacheWrite", u.cache_write},
              {"costUsd", u.cost_usd}};
}

// With exceptions off, bad text parses to a discarded value, which fails the object test and
// leaves all counts at zero. A missing key also gives zero: {"input":5} reads as 5 input tokens
// and nothing else.
BuildUsage usageFromText(const std::string& text) {
  BuildUsage u;
  json value = json::parse(text, nullptr, false);
  if (!value.is_object()) return u;
  u.input = value.value("input", int64_t{0});
  u.output = value.value("output", int64_t{0});
  u.cache_read = value.value("cacheRead", int64_t{0});
  u.cache_write = value.value("cacheWrite", int64_t{0});
  u.cost_usd = value.value("costUsd", 0.0);
  return u;
}

// The statement must already stand on a row selected with kBuildColumns; this reads that row and
// does not step.
BuildRecord readBuild(Statement& s) {
  BuildRecord b;
  b.id = s.text(0);
  b.user_id = s.text(1);
  b.chat_thread_id = s.optionalText(2);
  b.scenario = s.text(3);
  b.identifier = s.text(4);
  b.title = s.text(5);
  b.seeded_intent = s.text(6);
  b.status = s.text(7);
  b.phase = s.text(8);
  b.usage = usageFromText(s.text(9));
  // Anything but an array gives no links, and elements that are not strings are dropped:
  // ["a",1,"b"] loads as a and b.
  json urls = json::parse(s.text(10), nullptr, false);
  if (urls.is_array()) {
    for (const json& url : urls) {
      if (url.is_string()) b.pr_urls.push_back(url.get<std::string>());
    }
  }
  if (auto steerer = s.optionalText(11)) {
    json value = json::parse(*steerer, nullptr, false);
    if (value.is_object()) b.steerer = value;
  }
  b.error = s.optionalText(12);
  b.started_at = s.integer(13);
  b.updated_at = s.integer(14);
  b.ended_at = s.optionalInteger(15);
  b.steps_done = s.integer(16);
  return b;
}

}  // namespace

// The row goes in before the events because build_events.build_id references builds(id). ended_at
// is bound as NULL whatever the record holds; save() is the method that writes an end time.
void BuildStore::create(const BuildRecord& b, const std::vector<BuildEvent>& events) {
  Transaction tx(db_);
  db_.prepare(std::string("INSERT INTO builds (") + kBuildColumns +
              ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
      .bind(1, b.id)
      .bind(2, b.user_id)
      .bind(3, b.chat_thread_id)
      .bind(4, b.scenario)
      .bind(5, b.identifier)
      .bind(6, b.title)
      .bind(7, b.seeded_intent)
      .bind(8, b.status)
      .bind(9, b.phase)
      .bind(10, usageToJson(b.usage).dump())
      .bind(11, json(b.pr_urls).dump())
      .bind(12, b.steerer ? std::optional<std::string>(b.steerer->dump()) : std::nullopt)
      .bind(13, b.error)
      .bind(14, b.started_at)
      .bind(15, b.updated_at)
      .bind(16, std::nullopt)
      .bind(17, b.steps_done)
      .run();
  append(b.id, events, b.updated_at);
  tx.commit();
}

// Overwrites the columns that change as a build runs, so the caller passes the full current
// record. Owner, thread, scenario, titles and started_at stay as create() wrote them, even if the
// record differs.
void BuildStore::save(const BuildRecord& b, const std::vector<BuildEvent>& events) {
  Transaction tx(db_);
  Statement s = db_.prepare(
      "UPDATE builds SET status = ?, phase = ?, usage = ?, pr_urls = ?, steerer = ?, error = ?, "
      "updated_at = ?, ended_at = ?, steps_done = ? WHERE id = ?");
  s.bind(1, b.status).bind(2, b.phase).bind(3, usageToJson(b.usage).dump());
  s.bind(4, json(b.pr_urls).dump());
  s.bind(5, b.steerer ? std::optional<std::string>(b.steerer->dump()) : std::nullopt);
  s.bind(6, b.error).bind(7, b.updated_at);
  // A running build stores NULL, which readBuild() turns back into an empty optional; a 0 would
  // read as an end time.
  if (b.ended_at) {
    s.bind(8, *b.ended_at);
  } else {
    s.bind(8, std::nullopt);
  }
  s.bind(9, b.steps_done).bind(10, b.id).run();
  append(b.id, events, b.updated_at);
  tx.commit();
}

// Runs inside the caller's transaction, after the row is written. Numbers follow vector order:
// with 7 as the highest stored seq, three events become 8, 9 and 10. The JSON is stored as given,
// so a seq inside it matches the column only if the BuildMachine started from nextSeq().
void BuildStore::append(const std::string& build_id, const std::vector<BuildEvent>& events,
                        int64_t now) {
  int64_t seq = nextSeq(build_id);
  Statement insert = db_.prepare(
      "INSERT INTO build_events (build_id, seq, type, record, created_at) VALUES (?, ?, ?, ?, ?)");
  for (const BuildEvent& event : events) {
    // One prepared statement serves the whole batch, so it is reset before the next event's values
    // are bound.
    insert.reset();
    insert.bind(1, build_id).bind(2, seq++).bind(3, event.type).bind(4, event.record.dump());
    insert.bind(5, now).run();
  }
}

std::optional<BuildRecord> BuildStore::byId(const std::string& id) {
  Statement s = db_.prepare(std::string("SELECT ") + kBuildColumns + " FROM builds WHERE id = ?");
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return readBuild(s);
}

std::vector<BuildRecord> BuildStore::running() {
  Statement s = db_.prepare(std::string("SELECT ") + kBuildColumns +
                            " FROM builds WHERE status = 'running' ORDER BY started_at");
  std::vector<BuildRecord> out;
  while (s.step()) out.push_back(readBuild(s));
  return out;
}

int64_t BuildStore::countForUser(const std::string& user_id) {
  Statement s = db_.prepare("SELECT COUNT(*) FROM builds WHERE user_id = ?");
  s.bind(1, user_id);
  return s.step() ? s.integer(0) : 0;
}

// MAX over an empty log is NULL, which COALESCE makes 0, so a build's first record gets 1.
int64_t BuildStore::nextSeq(const std::string& build_id) {
  Statement s =
      db_.prepare("SELECT COALESCE(MAX(seq), 0) + 1 FROM build_events WHERE build_id = ?");
  s.bind(1, build_id);
  return s.step() ? s.integer(0) : 1;
}

// The bound is exclusive: a reader that has seen seq 3 of 5 passes 3 and gets 4 and 5. Since
// numbering starts at 1, passing 0 returns the whole log.
std::vector<StoredBuildEvent> BuildStore::eventsAfter(const std::string& build_id,
                                                      int64_t after_seq) {
  Statement s = db_.prepare(
      "SELECT seq, type, record FROM build_events WHERE build_id = ? AND seq > ? ORDER BY seq");
  s.bind(1, build_id).bind(2, after_seq);
  std::vector<StoredBuildEvent> out;
  while (s.step()) out.push_back(StoredBuildEvent{s.integer(0), s.text(1), s.text(2)});
  return out;
}

}  // namespace lumenary::server
