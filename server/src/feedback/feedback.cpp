/*
 * Takes feedback in over HTTP and prints it on the command line, with FeedbackStore's table
 * between the two. submitFeedback checks and trims a message before storing it; printFeedback
 * escapes control characters only on output, so the database keeps the text as it was sent apart
 * from the trimming. runFeedbackList opens the data directory itself and needs no running route
 * table.
 */
#include "feedback/feedback.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "http/http_util.h"
#include "http/json_response.h"

namespace lumenary::server {
using nlohmann::json;

namespace {

// Characters, not bytes: UTF-8 continuation bytes are not counted.
size_t characterCount(const std::string& text) {
  size_t count = 0;
  // A continuation byte has 10 as its top two bits. "é" is C3 A9: C3 & C0 is C0 and counts, A9 &
  // C0 is 80 and does not, so the result is 1.
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// Newline and tab pass through, since printFeedback splits on newlines afterwards. Bytes from 0x80
// up are kept too, so UTF-8 letters stay readable; an ESC byte becomes the four characters \x1b.
std::string terminalSafe(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

void FeedbackStore::add(const std::string& user_id, const std::string& kind,
                        const std::string& message, int64_t now) {
  db_.prepare("INSERT INTO feedback (user_id, kind, message, created_at) VALUES (?, ?, ?, ?)")
      .bind(1, user_id)
      .bind(2, kind)
      .bind(3, message)
      .bind(4, now)
      .run();
}

std::vector<FeedbackEntry> FeedbackStore::all() {
  std::vector<FeedbackEntry> entries;
  // The id decides the order of entries that share a created_at, so the later insert still comes
  // first.
  Statement s = db_.prepare(
      "SELECT f.kind, f.message, u.email, f.created_at FROM feedback f "
      "JOIN users u ON u.id = f.user_id ORDER BY f.created_at DESC, f.id DESC");
  while (s.step()) entries.push_back(FeedbackEntry{s.text(0), s.text(1), s.text(2), s.integer(3)});
  return entries;
}

Response submitFeedback(FeedbackStore& store, bool enabled, const User& user,
                        const Request& request, int64_t now) {
  if (!enabled) {
    return errorResponse(503, "Feedback is switched off on this server", "FEEDBACK_UNAVAILABLE");
  }
  // With exceptions off, malformed JSON gives a discarded value, tested below. An empty body
  // counts as {} and is therefore refused for its missing kind, not as bad JSON.
  json body = json::parse(request.body.empty() ? std::string("{}") : request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return errorResponse(400, "The request body must be a JSON object", "INVALID_REQUEST");
  }
  const json kind = body.contains("kind") ? body["kind"] : json();
  if (!kind.is_string() || (kind != "bug" && kind != "feature" && kind != "other")) {
    return errorResponse(400, "kind must be \"bug\", \"feature\" or \"other\"", "INVALID_REQUEST");
  }
  const json raw = body.contains("message") ? body["message"] : json();
  // A message that is missing or not a string becomes empty and gets the same answer as a blank
  // one.
  const std::string message =
      raw.is_string() ? trimWhitespace(raw.get<std::string>()) : std::string();
  if (message.empty()) return errorResponse(400, "Write some feedback first", "INVALID_REQUEST");
  // Measured after trimming and in characters: 5,000 two-byte letters pass although they take
  // 10,000 bytes.
  if (characterCount(message) > kMaxFeedbackCharacters) {
    return errorResponse(400, "Feedback can be at most 5,000 characters", "INVALID_REQUEST");
  }
  store.add(user.id, kind.get<std::string>(), message, now);
  Response response;
  response.body = json{{"ok", true}}.dump();
  return response;
}

void printFeedback(const std::vector<FeedbackEntry>& entries, std::ostream& out) {
  if (entries.empty()) {
    out << "No feedback yet.\n";
    return;
  }
  for (const FeedbackEntry& entry : entries) {
    out << formatTimestamp(entry.created_at) << "  " << entry.kind << "  "
        << terminalSafe(entry.email) << "\n";
    std::string message = terminalSafe(entry.message);
    size_t start = 0;
    // For "a\nb" start goes 0, 2, 4 and two lines are printed. The indent keeps a line of the
    // message from looking like the heading of another entry.
    while (start <= message.size()) {
      size_t end = message.find('\n', start);
      if (end == std::string::npos) end = message.size();
      out << "    " << message.substr(start, end - start) << "\n";
      start = end + 1;
    }
    out << "\n";
  }
}

int runFeedbackList(const std::filesystem::path& data_dir, std::ostream& out, std::ostream& err) {
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined is reported like a
  // missing database.
  if (!std::filesystem::exists(data_dir / "lumenary.db", ec)) {
    err << "lumenary: no data in " << data_dir.string() << "\n";
    return 1;
  }
  try {
    Store store(data_dir);
    FeedbackStore feedback(store.database());
    printFeedback(feedback.all(), out);
    return 0;
  } catch (const std::exception& error) {
    err << "lumenary: " << error.what() << "\n";
    return 1;
  }
}

void registerFeedbackRoutes(RouteTable<User>& table, FeedbackStore& store, bool enabled,
                            Clock clock) {
  table.route("POST", "/feedback",
              [&store, enabled, clock](const User& user, auto& request, auto&) {
                return submitFeedback(store, enabled, user, request, clock());
              });
}

}  // namespace lumenary::server
