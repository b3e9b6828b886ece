// Reading of coding-agent session files (JSON Lines, one record a line).
// Only the memory's material is kept: the user's and the assistant's text
// turns with their timestamps, and the session id. Tool calls, tool outputs,
// file contents, system and environment records are left out. Unknown record
// types are ignored; a line that is not a JSON object is skipped and counted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumenary::watch {

enum class SessionFormat { kClaudeCode, kCodex };
const char* source_name(SessionFormat format);  // "claude_code" / "codex"

struct Turn {
  std::string role;  // "user" or "assistant"
  std::string text;
  std::string timestamp;     // as written in the file; may be empty
  std::uint64_t offset = 0;  // byte offset of its line in the file: a stable turn key
};

struct ParsedChunk {
  std::string session_id;  // empty when the chunk does not name it
  std::vector<Turn> turns;
  std::int64_t skipped_lines = 0;
  std::uint64_t consumed = 0;  // bytes up to and including the last complete line
};

// Parses the complete lines of `bytes`, which start at `base_offset` in the
// file. A last line without its line feed is left for later: its writer is
// still at work.
ParsedChunk parse_session_lines(SessionFormat format, std::string_view bytes,
                                std::uint64_t base_offset);

}  // namespace lumenary::watch
