/*
 * Streams an export through a SAX handler that rebuilds one list element at a time and passes it
 * to a callback. For reading, the callback turns the element into a session with the ChatGPT or
 * Claude reader and hands it on at once; for checking, the same parse runs without building
 * anything. The readers look fields up through helpers that treat a missing or wrongly typed value
 * as absent, so odd input leads to a default or a skip. Times from both formats end up as
 * milliseconds since the epoch.
 */
#include "memory/export_parser.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <set>
#include <vector>

namespace lumenary::server {
using nlohmann::json;

namespace {

// Returns null both for a missing key and for a value that is not an object, so lookups can be
// chained on unchecked input. The pointer refers into `object` and lasts no longer than it does.
const json* member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string stringMember(const json& object, const char* name) {
  const json* value = member(object, name);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Export times in seconds (possibly fractional) → milliseconds.
std::optional<int64_t> secondsMember(const json& object, const char* name) {
  const json* value = member(object, name);
  if (!value || !value->is_number()) return std::nullopt;
  const double seconds = value->get<double>();
  // The upper bound keeps the product at or below 1e14, which fits an int64_t, and zero or
  // negative times count as missing. 1714564800.5 becomes 1714564800500.
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > 1e11) return std::nullopt;
  return static_cast<int64_t>(std::llround(seconds * 1000));
}

std::string trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  // Text that is all whitespace must leave here, since substr throws when its start lies past the
  // end.
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// The visible text of a ChatGPT message: its string parts. Images, audio and
// tool payloads carry no conversational text and are left out.
std::string chatgptText(const json& message) {
  const json* content = member(message, "content");
  if (!content) return {};
  const std::string type = stringMember(*content, "content_type");
  if (type != "text" && type != "multimodal_text") return {};
  const json* parts = member(*content, "parts");
  if (!parts || !parts->is_array()) return {};
  std::string text;
  for (const json& part : *parts) {
    if (!part.is_string()) continue;
    const std::string piece = part.get<std::string>();
    if (piece.empty()) continue;
    if (!text.empty()) text += "\n";
    text += piece;
  }
  return trimmed(text);
}

// The node ids of the branch the user last saw, root first.
std::vector<std::string> chatgptBranch(const json& mapping, const std::string& current_node) {
  std::string leaf = current_node;
  // The pointer counts only if its node exists. Otherwise a leaf is chosen by walking down, and
  // both cases then share the upward walk below.
  if (leaf.empty() || !mapping.contains(leaf)) {
    // No usable pointer: start at a root and follow the newest child down.
    leaf.clear();
    for (const auto& [id, node] : mapping.items()) {
      const std::string parent = stringMember(node, "parent");
      // A parent id that is absent from the mapping also marks a root, so a partial tree still
      // yields a branch.
      if (parent.empty() || !mapping.contains(parent)) {
        leaf = id;
        break;
      }
    }
    std::set<std::string> seen;
    // Remembering visited ids ends the walk if the child links form a loop.
    while (!leaf.empty() && seen.insert(leaf).second) {
      const json* children = member(mapping[leaf], "children");
      std::string next;
      if (children && children->is_array()) {
        for (const json& child : *children) {
          if (child.is_string() && mapping.contains(child.get<std::string>())) {
            // Later children overwrite earlier ones, so the last listed child that exists in the
            // mapping wins.
            next = child.get<std::string>();
          }
        }
      }
      if (next.empty()) break;
      leaf = next;
    }
  }
  std::vector<std::string> branch;
  std::set<std::string> seen;
  // Climbs from the leaf through the parent links and stops at a missing parent or a repeated id.
  // With root → A and A → B, C, a leaf of C collects C, A, root, so B is left out; the return
  // reverses this to root, A, C. The contains check must come before mapping[id], as a const
  // lookup requires the key to exist.
  for (std::string id = leaf; !id.empty() && mapping.contains(id) && seen.insert(id).second;
       id = stringMember(mapping[id], "parent")) {
    branch.push_back(id);
  }
  return {branch.rbegin(), branch.rend()};
}

std::string claudeText(const json& message) {
  std::string text;
  const json* content = member(message, "content");
  if (content && content->is_array()) {
    for (const json& block : *content) {
      if (stringMember(block, "type") != "text") continue;
      const std::string piece = trimmed(stringMember(block, "text"));
      if (piece.empty()) continue;
      if (!text.empty()) text += "\n\n";
      text += piece;
    }
  }
  // The plain field is a fallback, used when no text block gave anything, so text present in both
  // places is not doubled.
  if (text.empty()) text = trimmed(stringMember(message, "text"));
  return text;
}

// Builds one top-level list element at a time and hands it out, so memory
// holds a single conversation however large the file is. In checking mode
// nothing is built: it only confirms the file is a list.
class ConversationSax {
 public:
  // The parser calls the public methods in document order, and returning false from one stops the
  // parse. For [{"a":[1]}] the outer bracket sets started_, the object raises depth_ to 1, the
  // inner list raises it to 2, and the object is handed out when depth_ falls back to 0.
  ConversationSax(bool build, std::function<void(json&&)> on_element)
      : build_(build), on_element_(std::move(on_element)) {}

  bool null() { return scalar(json()); }
  bool boolean(bool value) { return scalar(json(value)); }
  bool number_integer(json::number_integer_t value) { return scalar(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return scalar(json(value)); }
  bool number_float(json::number_float_t value, const std::string&) { return scalar(json(value)); }
  bool string(std::string& value) { return scalar(json(std::move(value))); }
  bool binary(json::binary_t&) { return scalar(json()); }
  bool key(std::string& name) {
    // The name is held until its value arrives, which may be a scalar or a container; add() then
    // uses it as the member's key.
    if (build_) key_ = std::move(name);
    return true;
  }
  bool start_object(std::size_t) { return open(json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    // The first bracket is the top-level list itself, so it is neither built nor counted in depth_
    // or elements_.
    if (!started_) {
      started_ = true;
      return true;
    }
    return open(json::array());
  }
  bool end_array() {
    if (depth_ == 0) return true;  // the end of the top-level list
    return close();
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    // A failure at the very start, before a list has opened, gets its own message; later ones
    // report the byte position.
    error_ = position <= 1 && !started_ ? "The file is empty or is not JSON."
                                        : "The file is not valid JSON (the text breaks off or is "
                                          "malformed near byte " +
                                              std::to_string(position) + ").";
    return false;
  }

  bool notList() const { return not_list_; }
  const std::string& error() const { return error_; }
  int64_t elements() const { return elements_; }

 private:
  bool scalar(json&& value) {
    if (!started_) return refuseTopLevel();
    // A bare value in the list, such as the 5 in [5], still counts as an element and is handed
    // out, leaving the callback to reject it.
    if (depth_ == 0) {
      ++elements_;
      if (build_) on_element_(std::move(value));
      return true;
    }
    if (build_) add(std::move(value));
    return true;
  }
  bool open(json&& container) {
    if (!started_) return refuseTopLevel();
    if (depth_ == 0) ++elements_;
    ++depth_;
    if (!build_) return true;
    // An empty stack means a new top-level element, which replaces whatever the last one left in
    // current_.
    if (stack_.empty()) {
      current_ = std::move(container);
      stack_.push_back(&current_);
    } else {
      stack_.push_back(add(std::move(container)));
    }
    return true;
  }
  bool close() {
    --depth_;
    if (!build_) return true;
    stack_.pop_back();
    // The element is complete once its outermost container closes. The callback runs inside the
    // parse, so the next element is not read until it returns.
    if (stack_.empty()) on_element_(std::move(current_));
    return true;
  }
  // Pointers on the stack stay valid: a parent gets no new member while a
  // child is open, and object members live in stable map nodes.
  json* add(json&& value) {
    json* top = stack_.back();
    if (top->is_object()) {
      // A repeated key reuses the slot, so the last value wins.
      json& slot = (*top)[key_];
      slot = std::move(value);
      return &slot;
    }
    top->push_back(std::move(value));
    return &top->back();
  }
  bool refuseTopLevel() {
    // The error is set here because a handler that returns false ends the parse without a call to
    // parse_error.
    not_list_ = true;
    error_ = "The file is JSON but not a list of conversations.";
    return false;
  }

  bool build_;
  std::function<void(json&&)> on_element_;
  bool started_ = false;
  bool not_list_ = false;
  int depth_ = 0;  // containers open below the top-level list
  int64_t elements_ = 0;
  json current_;
  std::vector<json*> stack_;
  std::string key_;
  std::string error_;
};

struct FileCloser {
  // unique_ptr skips its deleter for a null pointer, so a failed open does not reach fclose.
  void operator()(std::FILE* file) const { std::fclose(file); }
};

ExportScan scan(const std::filesystem::path& file, bool build,
                const std::function<void(json&&)>& on_element) {
  ExportScan result;
  std::unique_ptr<std::FILE, FileCloser> input(std::fopen(file.c_str(), "rb"));
  if (!input) {
    result.error = "The uploaded file could not be read.";
    return result;
  }
  // Gives the stream a 1 MiB buffer; this has to happen before the first read.
  std::setvbuf(input.get(), nullptr, _IOFBF, 1 << 20);
  ConversationSax sax(build, on_element);
  const bool ok = json::sax_parse(input.get(), &sax);
  // The total is filled in even on failure and then counts the elements begun before the error.
  result.total = sax.elements();
  if (!ok) {
    result.error = sax.error().empty() ? "The file is not valid JSON." : sax.error();
    return result;
  }
  result.ok = true;
  return result;
}

// Days from 1970-01-01 in the Gregorian calendar, counting years from March so that the leap day
// falls last. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
// 135080 - 719468 = 0.
int daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March maps to 0 and February to 11. The -3 wraps in unsigned arithmetic and comes out right
  // after the addition.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<int>(era * 146097 + static_cast<int64_t>(doe) - 719468);
}

}  // namespace

// An exact, case-sensitive match. readExportFile takes the Claude path for whatever is not
// "chatgpt", so this check belongs before it.
bool isExportSource(const std::string& source) { return source == "chatgpt" || source == "claude"; }

// Gives nothing when the mapping or both id fields are missing. A conversation whose messages are
// all filtered out still comes back, with an empty message list.
std::optional<MemorySession> readChatgptConversation(const json& conversation) {
  const json* mapping = member(conversation, "mapping");
  if (!mapping || !mapping->is_object()) return std::nullopt;
  MemorySession session;
  session.external_id = stringMember(conversation, "conversation_id");
  if (session.external_id.empty()) session.external_id = stringMember(conversation, "id");
  if (session.external_id.empty()) return std::nullopt;
  session.title = trimmed(stringMember(conversation, "title"));
  session.created_at = secondsMember(conversation, "create_time").value_or(0);
  session.updated_at = secondsMember(conversation, "update_time").value_or(0);
  for (const std::string& id :
       chatgptBranch(*mapping, stringMember(conversation, "current_node"))) {
    const json* message = member((*mapping)[id], "message");
    // Nodes may carry no message; they matter to the branch but add no turn.
    if (!message || !message->is_object()) continue;
    const std::string role =
        stringMember(member(*message, "author") ? (*message)["author"] : json(), "role");
    if (role != "user" && role != "assistant") continue;
    // Tool calls (addressed to a tool, not to the user) and hidden context.
    const std::string recipient = stringMember(*message, "recipient");
    if (!recipient.empty() && recipient != "all") continue;
    const json* metadata = member(*message, "metadata");
    if (metadata) {
      const json* hidden = member(*metadata, "is_visually_hidden_from_conversation");
      // Only a boolean true hides a message; a missing or differently typed flag leaves it
      // visible.
      if (hidden && hidden->is_boolean() && hidden->get<bool>()) continue;
    }
    std::string text = chatgptText(*message);
    if (text.empty()) continue;
    session.messages.push_back(
        MemoryMessage{role, std::move(text), secondsMember(*message, "create_time")});
  }
  return session;
}

std::optional<MemorySession> readClaudeConversation(const json& conversation) {
  const json* messages = member(conversation, "chat_messages");
  if (!messages || !messages->is_array()) return std::nullopt;
  MemorySession session;
  session.external_id = stringMember(conversation, "uuid");
  if (session.external_id.empty()) return std::nullopt;
  session.title = trimmed(stringMember(conversation, "name"));
  session.created_at = parseIsoTimestamp(stringMember(conversation, "created_at")).value_or(0);
  session.updated_at = parseIsoTimestamp(stringMember(conversation, "updated_at")).value_or(0);
  for (const json& message : *messages) {
    const std::string sender = stringMember(message, "sender");
    // Senders are mapped to the role names the ChatGPT reader also uses, so later code sees one
    // vocabulary; other senders are dropped.
    const std::string role = sender == "human"       ? "user"
                             : sender == "assistant" ? "assistant"
                                                     : std::string();
    if (role.empty()) continue;
    std::string text = claudeText(message);
    if (text.empty()) continue;
    session.messages.push_back(MemoryMessage{
        role, std::move(text), parseIsoTimestamp(stringMember(message, "created_at"))});
  }
  return session;
}

// The empty callback is not called, because checking mode guards each hand-over with build_.
ExportScan validateExportFile(const std::filesystem::path& file) { return scan(file, false, {}); }

ExportScan readExportFile(const std::filesystem::path& file, const std::string& source,
                          const std::function<void(MemorySession&&)>& on_session) {
  int64_t unreadable = 0;
  // Sessions go out while the parse is running, so an error late in the file leaves the earlier
  // ones already delivered. An unreadable element is still part of the total.
  ExportScan result = scan(file, true, [&](json&& element) {
    std::optional<MemorySession> session =
        source == "chatgpt" ? readChatgptConversation(element) : readClaudeConversation(element);
    if (!session) {
      ++unreadable;
      return;
    }
    on_session(std::move(*session));
  });
  result.unreadable = unreadable;
  return result;
}

std::optional<int64_t> parseIsoTimestamp(const std::string& text) {
  int year, month, day, hour, minute, second;
  int consumed = 0;
  // The separator is matched but not stored, and %n does not count as a conversion, so a full
  // match returns 6. `consumed` then points just past the seconds.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%*1[Tt ]%2d:%2d:%2d%n", &year, &month, &day, &hour,
                  &minute, &second, &consumed) != 6) {
    return std::nullopt;
  }
  // Second 60 admits a leap second, which the arithmetic below rolls into the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  size_t i = static_cast<size_t>(consumed);
  int64_t millis = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    int digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      // Digits after the third are read but dropped: ".123456" gives 123, and the padding below
      // turns ".5" into 500.
      if (digits < 3) millis = millis * 10 + (text[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 3; ++digits) millis *= 10;
  }
  int64_t offset_minutes = 0;
  // Text that ends here has no zone and is taken as UTC.
  if (i < text.size()) {
    const char sign = text[i];
    if (sign == 'Z' || sign == 'z') {
      ++i;
    } else if (sign == '+' || sign == '-') {
      int oh = 0, om = 0;
      if (std::sscanf(text.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
      // The offset is subtracted later to reach UTC: 14:00 at +02:00 has an offset of 120 and
      // becomes 12:00.
      offset_minutes = (sign == '+' ? 1 : -1) * (oh * 60 + om);
      // Steps over the sign and five characters of hh:mm; a shorter or longer offset then fails
      // the end check below.
      i += 6;
    } else {
      return std::nullopt;
    }
  }
  if (i != text.size()) return std::nullopt;
  const int64_t days =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
  return seconds * 1000 + millis;
}

}  // namespace lumenary::server
