/*
 * Boils a session down to a title, a first question, counts, a time span and the names it
 * mentions, and carries that summary to and from JSON. Message text is cut into words, which are
 * then joined into names or dropped by their capitals and their place in the sentence. The names
 * of a session collect in one sorted set. Session counts per name, supplied by the caller, are
 * filtered and ranked into concepts. Nothing is kept between calls except a constant word list.
 */
#include "memory/digest.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace lumenary::server {
using nlohmann::json;

namespace {

constexpr size_t kFirstAskChars = 200;
constexpr size_t kScanBytesPerMessage = 20000;  // long pastes add little but cost much

bool isUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(unsigned char c) { return c >= 'a' && c <= 'z'; }

// Capitalised words that are ordinary English, not names.
const std::set<std::string>& commonWords() {
  // Built once, on the first call, and shared after that. Lookups are exact and case-sensitive:
  // "The" matches, "THE" does not.
  static const std::set<std::string> words = {
      "A",        "About",   "After",    "Again",   "All",       "Also",     "Always",
      "An",       "And",     "Any",      "Are",     "As",        "At",       "Be",
      "Because",  "Before",  "But",      "By",      "Can",       "Could",    "Did",
      "Do",       "Does",    "Done",     "Each",    "Even",      "Every",    "First",
      "For",      "From",    "Get",      "Give",    "Good",      "Great",    "Had",
      "Has",      "Have",    "He",       "Hello",   "Help",      "Her",      "Here",
      "Hey",      "Hi",      "His",      "How",     "However",   "I",        "If",
      "In",       "Is",      "It",       "Its",     "Just",      "Let",      "Like",
      "Make",     "Many",    "May",      "Maybe",   "Me",        "More",     "Most",
      "My",       "Never",   "New",      "Next",    "No",        "Not",      "Note",
      "Now",      "Of",      "Ok",       "Okay",    "On",        "Once",     "One",
      "Only",     "Or",      "Other",    "Our",     "Please",    "Put",      "Same",
      "See",      "She",     "Should",   "Since",   "So",        "Some",     "Sorry",
      "Step",     "Still",   "Sure",     "Thank",   "Thanks",    "That",     "The",
      "Their",    "Them",    "Then",     "There",   "These",     "They",     "This",
      "Those",    "To",      "Today",    "Try",     "Two",       "Under",    "Use",
      "Using",    "We",      "Well",     "What",    "When",      "Where",    "Which",
      "While",    "Who",     "Why",      "Will",    "With",      "Without",  "Would",
      "Yes",      "Yet",     "You",      "Your",    "Monday",    "Tuesday",  "Wednesday",
      "Thursday", "Friday",  "Saturday", "Sunday",  "January",   "February", "March",
      "April",    "June",    "July",     "August",  "September", "October",  "November",
      "December", "Example", "Error",    "Warning", "Summary"};
  return words;
}

// Flattens runs of whitespace to one space and cuts after max_chars characters, counted by UTF-8
// lead bytes. With "ab  cd" and a limit of 4 the result is "ab c…", so the ellipsis comes on top
// of the limit.
std::string shorten(const std::string& text, size_t max_chars) {
  std::string line;
  bool space = false;
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      // The space is held back until another character follows, so whitespace at either end
      // vanishes and trailing whitespace alone causes no ellipsis.
      space = !line.empty();
      continue;
    }
    if ((c & 0xC0) != 0x80) {  // a new character starts
      // Counting the pending space here prevents a cut that would leave it dangling before the
      // ellipsis.
      if (chars + (space ? 1 : 0) >= max_chars) return line + "…";
      if (space) {
        line += ' ';
        ++chars;
        space = false;
      }
      ++chars;
    }
    // Continuation bytes skip the limit check, so a cut cannot split a multi-byte character.
    line += static_cast<char>(c);
  }
  return line;
}

struct Word {
  std::string text;
  bool sentence_start = false;
  bool joined = false;  // only a single space separates it from the previous word
};

// Length of the character at `i` when it can be part of a name: ASCII letters
// and digits, and accented Latin, Greek and Cyrillic letters ("Zürich").
// Everything else (CJK, emoji, punctuation) separates words; 0 means not a
// word character, and `skip` is then how far to move on.
size_t wordCharLength(const std::string& text, size_t i, size_t end, size_t& skip) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  skip = 1;
  if (c < 0x80) return std::isalnum(c) ? 1 : 0;
  // The lead byte gives the length, and a stray continuation byte counts as 1. The clamp below
  // keeps a character that straddles `end` from being read past it.
  size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (i + length > end) length = end - i;
  skip = length;
  if (length == 2 && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
    // "ü" is C3 BC, giving (3 << 6) | 0x3C = 0xFC, inside the Latin range. 0xD7 and 0xF7 are the ×
    // and ÷ signs, which sit among the letters.
    const unsigned code = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
    const bool latin = code >= 0xC0 && code <= 0x24F && code != 0xD7 && code != 0xF7;
    const bool greek_cyrillic = code >= 0x370 && code <= 0x4FF;
    if (latin || greek_cyrillic) return 2;
  }
  return 0;
}

// Notes for each word whether it opens a sentence, because a capital there says nothing about a
// name. The flag starts true, is set again by the separators below and is cleared after each word.
std::vector<Word> splitWords(const std::string& text) {
  std::vector<Word> words;
  const size_t end = std::min(text.size(), kScanBytesPerMessage);
  bool sentence_start = true;
  size_t previous_end = 0;
  size_t i = 0;
  while (i < end) {
    size_t skip = 1;
    if (wordCharLength(text, i, end, skip) == 0) {
      const char c = text[i];
      if (c == '.' || c == '!' || c == '?' || c == '\n' || c == ':' || c == '#' || c == '-' ||
          c == '*' || c == '>' ||
          (skip == 3 && static_cast<unsigned char>(c) >= 0xE3 &&
           static_cast<unsigned char>(c) <= 0xED)) {  // CJK text and its full stops
        sentence_start = true;
      }
      i += skip;
      continue;
    }
    const size_t start = i;
    while (i < end) {
      size_t step = 1;
      const size_t length = wordCharLength(text, i, end, step);
      if (length > 0) {
        i += length;
        continue;
      }
      const char d = text[i];
      // The next byte must be an ASCII letter or digit, so the last stop in "Use Node.js." ends
      // the word and the outer loop then sees it as a sentence end.
      if ((d == '.' || d == '-' || d == '_') && i + 1 < end &&
          std::isalnum(static_cast<unsigned char>(text[i + 1]))) {
        ++i;  // "Node.js", "next-auth", "snake_case" stay one word
        continue;
      }
      break;
    }
    // Joined: only one space separates it from the previous word.
    const bool joined =
        !words.empty() && !sentence_start && previous_end + 1 == start && text[previous_end] == ' ';
    // In "use Visual Studio", "Visual" ends at 10 and "Studio" starts at 11, so they are joined; a
    // comma or a second space would break the link.
    words.push_back(Word{text.substr(start, i - start), sentence_start, joined});
    sentence_start = false;
    previous_end = i;
  }
  return words;
}

bool hasInnerCapitalOrDigit(const std::string& word) {
  bool lower_seen = false, upper_after = false, digit = false, letter = false;
  for (size_t i = 0; i < word.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(word[i]);
    if (isLower(c)) lower_seen = true;
    if (i > 0 && isUpper(c) && lower_seen) upper_after = true;
    if (std::isdigit(c)) digit = true;
    if (std::isalpha(c)) letter = true;
  }
  // "TypeScript", "iOS", "GPT4"; but not "HELLO" or "2024".
  if (upper_after) return true;
  // A digit needs a leading capital and at least three bytes: "GPT4" passes, "H2" and "mp3" do
  // not.
  return digit && letter && isUpper(static_cast<unsigned char>(word[0])) && word.size() >= 3;
}

bool isCapitalised(const std::string& word) {
  if (word.size() < 2 || !isUpper(static_cast<unsigned char>(word[0]))) return false;
  for (size_t i = 1; i < word.size(); ++i) {
    if (isLower(static_cast<unsigned char>(word[i])) || static_cast<unsigned char>(word[i]) >= 0x80)
      return true;
  }
  return false;  // all capitals: an acronym or shouting
}

bool isDottedName(const std::string& word) {
  const size_t dot = word.find('.');
  return dot != std::string::npos && dot > 0 && isUpper(static_cast<unsigned char>(word[0]));
}

}  // namespace

std::vector<std::string> namedThings(const std::string& text) {
  std::vector<std::string> found;
  std::set<std::string> seen;
  auto keep = [&](const std::string& name) {
    // The minimum is three bytes, so "Go" is dropped while "Vim" stays.
    if (name.size() < 3 || commonWords().count(name)) return;
    if (seen.insert(name).second) found.push_back(name);
  };
  const std::vector<Word> words = splitWords(text);
  for (size_t i = 0; i < words.size();) {
    const Word& word = words[i];
    // These shapes are distinctive enough to count even at the start of a sentence, so they are
    // tested before the rule on sentence openers.
    if (hasInnerCapitalOrDigit(word.text) || isDottedName(word.text)) {
      keep(word.text);
      ++i;
      continue;
    }
    if (!isCapitalised(word.text) || word.sentence_start || commonWords().count(word.text)) {
      ++i;
      continue;
    }
    std::string name = word.text;
    size_t j = i + 1;
    // A name takes at most four words, because j - i stops at 4; a fifth capitalised word begins a
    // name of its own.
    while (j < words.size() && words[j].joined && isCapitalised(words[j].text) &&
           !commonWords().count(words[j].text) && j - i < 4) {
      name += " " + words[j].text;
      ++j;
    }
    keep(name);
    // Jumping past the whole run keeps "Studio" from being reported alone after "Visual Studio".
    i = j;
  }
  return found;
}

SessionDigest digestSession(const MemorySession& session) {
  SessionDigest digest;
  digest.title = session.title;
  digest.messages = static_cast<int64_t>(session.messages.size());
  digest.first_at = session.created_at;
  digest.last_at = session.updated_at > 0 ? session.updated_at : session.created_at;
  for (const MemoryMessage& message : session.messages) {
    // This adds bytes, not characters: "Zürich" adds 7.
    digest.characters += static_cast<int64_t>(message.text.size());
    // A user message of nothing but whitespace shortens to an empty string, so the search goes on
    // to the next user message.
    if (digest.first_ask.empty() && message.role == "user") {
      digest.first_ask = shorten(message.text, kFirstAskChars);
    }
    if (message.created_at) {
      // A first_at of 0 means no time is known yet, so the first dated message replaces it instead
      // of losing the comparison.
      if (digest.first_at == 0 || *message.created_at < digest.first_at) {
        digest.first_at = *message.created_at;
      }
      digest.last_at = std::max(digest.last_at, *message.created_at);
    }
    for (std::string& name : namedThings(message.text)) digest.names.insert(std::move(name));
  }
  if (digest.title.empty()) digest.title = shorten(digest.first_ask, 60);
  return digest;
}

std::string digestJson(const SessionDigest& digest) {
  // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
  return json{{"title", digest.title},       {"firstAsk", digest.first_ask},
              {"messages", digest.messages}, {"characters", digest.characters},
              {"firstAt", digest.first_at},  {"lastAt", digest.last_at},
              {"names", digest.names}}
      .dump(-1, ' ', false, json::error_handler_t::replace);
}

std::set<std::string> digestNames(const std::string& digest_json) {
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // leaves at the check below.
  json value = json::parse(digest_json, nullptr, false);
  std::set<std::string> names;
  if (!value.is_object()) return names;
  auto it = value.find("names");
  if (it == value.end() || !it->is_array()) return names;
  for (const json& name : *it) {
    if (name.is_string()) names.insert(name.get<std::string>());
  }
  return names;
}

std::vector<Concept> rankConcepts(const std::map<std::string, int64_t>& session_counts,
                                  size_t limit) {
  std::vector<Concept> concepts;
  for (const auto& [name, count] : session_counts) {
    if (count >= 2) concepts.push_back(Concept{name, count});
  }
  std::sort(concepts.begin(), concepts.end(), [](const Concept& a, const Concept& b) {
    // Ties fall back to the name, so the order is repeatable: Rust 3, Go 3, Vim 1 gives Go, Rust,
    // with Vim already filtered out.
    return a.sessions != b.sessions ? a.sessions > b.sessions : a.name < b.name;
  });
  if (concepts.size() > limit) concepts.resize(limit);
  return concepts;
}

}  // namespace lumenary::server
