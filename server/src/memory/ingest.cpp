/*
 * Stores sessions and their messages so that importing the same data again changes nothing. A
 * session is identified by user, source and external id, and a content hash decides whether it is
 * inserted, replaced or left alone. A replaced session keeps its row id but gets a fresh set of
 * messages and loses its digest. The batch function wraps its writes in one transaction; the
 * writer opens none, so code that uses it directly must provide its own to make a session's writes
 * atomic.
 */
#include "memory/ingest.h"

#include <sodium.h>

#include "base/ids.h"

namespace lumenary::server {

// Prepared once per writer and reused for each session, so write() resets a statement before
// binding new values.
struct SessionWriter::Statements {
  explicit Statements(Database& db)
      : find(db.prepare(
            "SELECT id, content_hash FROM memory_sessions WHERE user_id = ? AND source = ? AND "
            "external_id = ?")),
        insert(db.prepare(
            "INSERT INTO memory_sessions (id, user_id, source, external_id, title, created_at, "
            "updated_at, content_hash, digest) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL)")),
        update(db.prepare(
            "UPDATE memory_sessions SET title = ?, created_at = ?, updated_at = ?, content_hash = "
            "?, digest = NULL WHERE id = ?")),
        clear(db.prepare("DELETE FROM memory_messages WHERE session_id = ?")),
        message(
            db.prepare("INSERT INTO memory_messages (session_id, position, role, text, created_at, "
                       "source_offset) VALUES (?, ?, ?, ?, ?, ?)")) {}
  Statement find, insert, update, clear, message;
};

SessionWriter::SessionWriter(Database& db, std::string user_id, std::string source, int64_t now)
    : db_(db),
      user_id_(std::move(user_id)),
      source_(std::move(source)),
      now_(now),
      statements_(std::make_unique<Statements>(db)) {}

// Defined here because unique_ptr needs the complete Statements type to destroy it.
SessionWriter::~SessionWriter() = default;

void SessionWriter::write(const MemorySession& session) {
  if (session.external_id.empty() || session.messages.empty()) {
    ++counts_.skipped;
    return;
  }
  const std::string hash = sessionContentHash(session);
  int64_t created = session.created_at;
  // Falls back to the first message's time, then to now_. front() is valid because sessions
  // without messages have already left.
  if (created <= 0) created = session.messages.front().created_at.value_or(now_);
  int64_t updated = session.updated_at > 0 ? session.updated_at : created;

  Statements& s = *statements_;
  s.find.reset();
  s.find.bind(1, user_id_).bind(2, source_).bind(3, session.external_id);
  std::string id;
  if (s.find.step()) {
    id = s.find.text(0);
    // Compared before the reset, while the row is still current.
    const bool same = s.find.text(1) == hash;
    s.find.reset();
    // The hash leaves out the session's own created and updated times, so a change to those alone
    // also ends here and the stored row stays as it is.
    if (same) {
      ++counts_.unchanged;
      return;
    }
    s.update.reset();
    s.update.bind(1, session.title).bind(2, created).bind(3, updated).bind(4, hash).bind(5, id);
    s.update.run();
    // Old messages go first, so positions can restart at 0 and a shorter session leaves no tail
    // behind.
    s.clear.reset();
    s.clear.bind(1, id);
    s.clear.run();
    ++counts_.updated;
  } else {
    s.find.reset();
    id = newId("mem_");
    s.insert.reset();
    s.insert.bind(1, id)
        .bind(2, user_id_)
        .bind(3, source_)
        .bind(4, session.external_id)
        .bind(5, session.title)
        .bind(6, created)
        .bind(7, updated)
        .bind(8, hash);
    s.insert.run();
    ++counts_.inserted;
  }
  int64_t position = 0;
  for (const MemoryMessage& message : session.messages) {
    s.message.reset();
    s.message.bind(1, id).bind(2, position++).bind(3, message.role).bind(4, message.text);
    if (message.created_at) {
      s.message.bind(5, *message.created_at);
    } else {
      // Slots 5 and 6 are bound on both paths, so no value carries over from the previous message.
      s.message.bind(5, std::nullopt);
    }
    if (message.offset) {
      s.message.bind(6, *message.offset);
    } else {
      s.message.bind(6, std::nullopt);
    }
    s.message.run();
  }
}

IngestCounts ingestSessions(Database& db, const std::string& user_id, const std::string& source,
                            const std::vector<MemorySession>& sessions, int64_t now) {
  // Declared before the writer, so the writer and its statements are destroyed first.
  Transaction tx(db);
  SessionWriter writer(db, user_id, source, now);
  for (const MemorySession& session : sessions) writer.write(session);
  IngestCounts counts = writer.counts();
  tx.commit();
  return counts;
}

std::string sessionContentHash(const MemorySession& session) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES);
  // Each field is length-prefixed so that moving text between fields changes the hash.
  auto feed = [&](const std::string& text) {
    // The title "ab" with role "c" and the title "a" with role "bc" would otherwise feed the same
    // bytes.
    const uint64_t size = text.size();
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&size), sizeof size);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(text.data()),
                              text.size());
  };
  feed(session.title);
  for (const MemoryMessage& message : session.messages) {
    feed(message.role);
    feed(message.text);
    // A missing time feeds a field of length 0, which differs from a time of 0, fed as "0".
    feed(message.created_at ? std::to_string(*message.created_at) : std::string());
    // Only agent turns carry offsets; export hashes stay as they were.
    if (message.offset) feed("@" + std::to_string(*message.offset));
  }
  unsigned char digest[crypto_generichash_BYTES];
  crypto_generichash_final(&state, digest, sizeof digest);
  // Two hex digits per byte plus the closing NUL: 32 bytes need 65 characters.
  char hex[crypto_generichash_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

}  // namespace lumenary::server
