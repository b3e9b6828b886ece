// Feedback the user sends from the app: a kind ("bug", "feature", "other")
// and a message of 1 to 5,000 characters after trimming. Stored in the
// database for the person who runs the server, who reads it with
// `lumenary feedback list`. Single-threaded: used on the I/O thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "http/http_types.h"
#include "http/router.h"
#include "storage/database.h"
#include "storage/store.h"

namespace lumenary::server {

constexpr size_t kMaxFeedbackCharacters = 5000;

struct FeedbackEntry {
  std::string kind;
  std::string message;
  std::string email;
  int64_t created_at = 0;
};

class FeedbackStore {
 public:
  explicit FeedbackStore(Database& db) : db_(db) {}
  void add(const std::string& user_id, const std::string& kind, const std::string& message,
           int64_t now);
  // Every entry, newest first.
  std::vector<FeedbackEntry> all();

 private:
  Database& db_;
};

// POST /feedback. When feedback is switched off (`lumenary serve --no-feedback`)
// the answer is 503, before the body is looked at.
Response submitFeedback(FeedbackStore& store, bool enabled, const User& user,
                        const Request& request, int64_t now);

// The listing printed by `lumenary feedback list`. Control characters of the
// messages are shown as escapes, so stored text cannot drive the terminal.
void printFeedback(const std::vector<FeedbackEntry>& entries, std::ostream& out);

// `lumenary feedback list` on this data directory; returns the exit code.
int runFeedbackList(const std::filesystem::path& data_dir, std::ostream& out, std::ostream& err);

// POST /feedback; `enabled` false answers 503.
void registerFeedbackRoutes(RouteTable<User>& table, FeedbackStore& store, bool enabled,
                            Clock clock);

}  // namespace lumenary::server
