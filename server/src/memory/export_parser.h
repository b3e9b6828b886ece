// Reads the conversations file of a ChatGPT or Claude data export into
// memory sessions, one conversation at a time, so a 200 MB export never sits
// in memory as one document: only the conversation being read is built.
//
// ChatGPT: a list of conversations, each with a `mapping` tree of message
// nodes (`parent`, `children`) and a `current_node`; the branch that ends at
// `current_node` is the conversation as the user last saw it (edits and
// regenerations leave other branches, which are dropped). Claude: a list of
// conversations with `chat_messages` (`sender` "human"/"assistant", `content`
// blocks or plain `text`). Unknown fields are ignored; a conversation that
// cannot be read is skipped and counted. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "storage/store.h"

namespace lumenary::server {

// Sources whose export format the upload understands.
bool isExportSource(const std::string& source);

std::optional<MemorySession> readChatgptConversation(const nlohmann::json& conversation);
std::optional<MemorySession> readClaudeConversation(const nlohmann::json& conversation);

struct ExportScan {
  bool ok = false;
  std::string error;       // set when !ok: what is wrong with the file, for the user
  int64_t total = 0;       // conversations in the list
  int64_t unreadable = 0;  // conversations that could not be read (not handed out)
};

// Checks that the file is one JSON text whose top level is a list, without
// building it. Run before reading so that a broken file stores nothing.
ExportScan validateExportFile(const std::filesystem::path& file);

// Hands out every readable conversation of the export in file order.
ExportScan readExportFile(const std::filesystem::path& file, const std::string& source,
                          const std::function<void(MemorySession&&)>& on_session);

// RFC 3339 / ISO 8601 date-time text ("2024-05-01T12:00:00.123456Z", offsets
// allowed) → milliseconds since the epoch.
std::optional<int64_t> parseIsoTimestamp(const std::string& text);

}  // namespace lumenary::server
