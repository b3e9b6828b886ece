/*
 * Turns raw session bytes into user and assistant turns for two record layouts.
 * parse_session_lines cuts the bytes into complete lines, parses each as JSON and hands the object
 * to the reader for its format. The reader works on one shared ParsedChunk, where it may set the
 * session id and add at most one turn. The count of consumed bytes grows with each complete line
 * whatever it holds, so the caller can resume after it.
 */
#include "session_parse.h"

#include <nlohmann/json.hpp>

namespace lumenary::watch {

using nlohmann::json;

const char* source_name(SessionFormat format) {
  return format == SessionFormat::kClaudeCode ? "claude_code" : "codex";
}

namespace {

// A missing key and a value of another type both give an empty string, which the readers treat as
// absent.
std::string string_field(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Text blocks only: a content string, or the "text" of blocks whose type is
// one of `text_types`. Tool use, tool results and images are left out.
std::string content_text(const json& content, std::initializer_list<const char*> text_types) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return {};
  std::string text;
  for (const json& block : content) {
    if (!block.is_object()) continue;
    const std::string type = string_field(block, "type");
    for (const char* wanted : text_types) {
      if (type == wanted) {
        const std::string piece = string_field(block, "text");
        // An empty block is passed over before the separator is added, so it leaves no stray blank
        // lines.
        if (piece.empty()) break;
        if (!text.empty()) text += "\n\n";
        text += piece;
        break;
      }
    }
  }
  return text;
}

// Claude Code: {"type":"user"|"assistant", "sessionId", "timestamp",
// "message":{"role","content"}}; other types (summary, system, snapshots) are
// not conversation.
void read_claude_record(const json& record, std::uint64_t offset, ParsedChunk& chunk) {
  const std::string session = string_field(record, "sessionId");
  // The id is taken before the filters below, so even a record that gives no turn can name the
  // session. The first id in the chunk stays.
  if (!session.empty() && chunk.session_id.empty()) chunk.session_id = session;
  const std::string type = string_field(record, "type");
  if (type != "user" && type != "assistant") return;
  if (record.value("isMeta", false) || record.value("isSidechain", false)) return;
  auto message = record.find("message");
  if (message == record.end() || !message->is_object()) return;
  auto content = message->find("content");
  if (content == message->end()) return;
  std::string text = content_text(*content, {"text"});
  if (text.empty()) return;
  chunk.turns.push_back({type, std::move(text), string_field(record, "timestamp"), offset});
}

bool environment_text(const std::string& text) {
  for (const char* tag : {"<environment_context>", "<user_instructions>", "<permissions"}) {
    // rfind with position 0 matches only at the start, so a message that mentions a tag further on
    // is kept. The last tag has no closing bracket and so also matches longer tag names or
    // attributes.
    if (text.rfind(tag, 0) == 0) return true;
  }
  return false;
}

// Codex rollout files: {"timestamp","type":"session_meta","payload":{"id"}} and
// {"type":"response_item","payload":{"type":"message","role","content":[...]}};
// the older layout has the session's {"id"} first and message items bare.
void read_codex_record(const json& record, std::uint64_t offset, ParsedChunk& chunk) {
  const std::string type = string_field(record, "type");
  // item is the record itself in the bare layout and the payload in the wrapped one; the checks
  // after the branches serve both.
  const json* item = &record;
  if (auto payload = record.find("payload"); payload != record.end() && payload->is_object()) {
    if (type == "session_meta") {
      const std::string id = string_field(*payload, "id");
      // A session_meta id replaces one found earlier, while the older layout's id below only fills
      // an empty one.
      if (!id.empty()) chunk.session_id = id;
      return;
    }
    if (type != "response_item") return;
    item = &*payload;
  } else if (type.empty() && record.contains("id") && record.contains("timestamp") &&
             !record.contains("role")) {
    const std::string id = string_field(record, "id");
    if (!id.empty() && chunk.session_id.empty()) chunk.session_id = id;
    return;
  }
  if (string_field(*item, "type") != "message") return;
  const std::string role = string_field(*item, "role");
  if (role != "user" && role != "assistant") return;
  auto content = item->find("content");
  if (content == item->end()) return;
  std::string text = content_text(*content, {"input_text", "output_text", "text"});
  if (text.empty() || environment_text(text)) return;
  // The timestamp sits on the outer record in the wrapped layout, so it is not read from item.
  std::string timestamp = string_field(record, "timestamp");
  chunk.turns.push_back({role, std::move(text), std::move(timestamp), offset});
}

}  // namespace

ParsedChunk parse_session_lines(SessionFormat format, std::string_view bytes,
                                std::uint64_t base_offset) {
  ParsedChunk chunk;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) break;  // still being written
    const std::string_view line = bytes.substr(start, end - start);
    // Taken before start moves on. With a base of 1000 and the bytes "{}\n\n{}\n", the lines get
    // offsets 1000, 1003 and 1004, and consumed ends at 7.
    const std::uint64_t offset = base_offset + start;
    start = end + 1;
    // Set before the skips below, so that blank and unreadable lines are not read again.
    chunk.consumed = start;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    // With exceptions off, malformed JSON gives a discarded value, which is not an object and is
    // counted as skipped.
    const json record = json::parse(line, nullptr, false);
    if (!record.is_object()) {
      ++chunk.skipped_lines;
      continue;
    }
    if (format == SessionFormat::kClaudeCode) {
      read_claude_record(record, offset, chunk);
    } else {
      read_codex_record(record, offset, chunk);
    }
  }
  return chunk;
}

}  // namespace lumenary::watch
