/*
 * Finds the standing rules a user has stated in chat sessions and groups the repeated ones.
 * groupCorrections walks the sessions oldest first and passes each to extractCorrections, which
 * reduces user turns to prose, splits them into sentences and lets readCorrection accept or reject
 * each one. An accepted sentence yields a rule text, a polarity and a set of content tokens, and
 * two corrections are matched by polarity and token overlap rather than by wording. The phrase
 * tables are built once on first use and then only read; nothing else survives a call. A group's
 * session count and representative are filled in by the last phase of groupCorrections, so
 * reason() depends on that having run.
 */
#include "rules/correction_miner.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <string_view>

namespace lumenary::server::rules {
namespace {

// Bytes from 0x80 up count as word characters, so a UTF-8 letter does not end a word halfway. The
// cast matters because isalnum is undefined for negative char values.
bool isWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '\'' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Works byte by byte and keeps the length, so an offset found in the lowered copy is also valid in
// the original. readCorrection and trimTail depend on this.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Resumes the search after the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty: find would match at each step and the loop would
// not end.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Typographic quotes as plain ones, so "don’t" reads like "don't".
std::string plainQuotes(std::string text) {
  replaceAll(text, "\xE2\x80\x99", "'");   // ’
  replaceAll(text, "\xE2\x80\x98", "'");   // ‘
  replaceAll(text, "\xE2\x80\x9C", "\"");  // “
  replaceAll(text, "\xE2\x80\x9D", "\"");  // ”
  return text;
}

// Whitespace is only remembered when met and written before the next visible character, so leading
// and trailing runs vanish and inner runs become one space. readCorrection counts words by
// counting spaces and needs this.
std::string collapseSpace(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// What a turn reads as prose: fenced code and quoted lines are what the user
// pasted, not what they said, so they are dropped; inline code keeps its text.
std::string proseOf(const std::string& text) {
  std::string out;
  bool fenced = false;
  size_t start = 0;
  // The bound is inclusive so that the last line is handled even when it is empty; after it, start
  // becomes size + 1 and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    size_t first = line.find_first_not_of(" \t");
    std::string_view body =
        first == std::string_view::npos ? std::string_view() : line.substr(first);
    // The fence line itself is dropped in both directions, and a fence that is never closed drops
    // the remainder of the turn.
    if (body.substr(0, 3) == "```" || body.substr(0, 3) == "~~~") {
      fenced = !fenced;
    } else if (!fenced && !(body.size() > 0 && body[0] == '>')) {
      out.append(line);
    }
    // A dropped line still leaves its newline, so the text before and after a code block cannot
    // run together into one sentence.
    out += '\n';
    start = end + 1;
  }
  replaceAll(out, "`", "");
  return plainQuotes(std::move(out));
}

// Sentences of prose, each keeping its closing punctuation so a question
// can be told from a statement.
std::vector<std::string> sentencesOf(const std::string& prose) {
  std::vector<std::string> sentences;
  std::string current;
  // Blank pieces are discarded here, so a sentence's index counts only non-empty sentences.
  auto flush = [&] {
    std::string s = collapseSpace(current);
    if (!s.empty()) sentences.push_back(std::move(s));
    current.clear();
  };
  for (size_t i = 0; i < prose.size(); ++i) {
    const char c = prose[i];
    // A newline or semicolon ends a sentence without being kept, so list items and lines without a
    // full stop are read separately.
    if (c == '\n' || c == ';') {
      flush();
      continue;
    }
    current += c;
    // Takes a whole run such as "?!" or "..." into the current sentence, so the run does not
    // produce sentences made of punctuation alone.
    if (c == '.' || c == '!' || c == '?') {
      while (i + 1 < prose.size() &&
             (prose[i + 1] == '.' || prose[i + 1] == '!' || prose[i + 1] == '?')) {
        current += prose[++i];
      }
      // A sentence closes only before whitespace or at the end of the text, so the dots in
      // "config.json" or "3.5" do not split it.
      if (i + 1 >= prose.size() || std::isspace(static_cast<unsigned char>(prose[i + 1]))) flush();
    }
  }
  // The last sentence may have no closing punctuation.
  flush();
  return sentences;
}

// kCorrective marks a complaint that something was said before or done wrong, kInstruction
// announces a lasting rule, and kNeutral is filler that is skipped without counting as evidence.
enum class LeadIn { kNeutral, kCorrective, kInstruction };

struct Phrase {
  // Views into string literals, which live as long as the program, so the static table owns no
  // text.
  std::string_view text;
  LeadIn kind;
};

// Openings that carry no rule of their own. Longer phrases come first so that
// "i keep telling you" wins over "i".
const std::vector<Phrase>& leadIns() {
  static const std::vector<Phrase> phrases = [] {
    std::vector<Phrase> p = {
        {"how many times do i have to tell you", LeadIn::kCorrective},
        {"how many times do i have to say this", LeadIn::kCorrective},
        {"how many times do i have to say it", LeadIn::kCorrective},
        {"how many times", LeadIn::kCorrective},
        {"for the last time", LeadIn::kCorrective},
        {"i keep telling you", LeadIn::kCorrective},
        {"i keep saying", LeadIn::kCorrective},
        {"i already told you", LeadIn::kCorrective},
        {"i've already told you", LeadIn::kCorrective},
        {"i have already told you", LeadIn::kCorrective},
        {"i've told you", LeadIn::kCorrective},
        {"i have told you", LeadIn::kCorrective},
        {"i told you", LeadIn::kCorrective},
        {"i already said", LeadIn::kCorrective},
        {"i said", LeadIn::kCorrective},
        {"i already asked you", LeadIn::kCorrective},
        {"i've asked you", LeadIn::kCorrective},
        {"i asked you", LeadIn::kCorrective},
        {"like i said", LeadIn::kCorrective},
        {"as i said", LeadIn::kCorrective},
        {"like i told you", LeadIn::kCorrective},
        {"as i told you", LeadIn::kCorrective},
        {"one more time", LeadIn::kCorrective},
        {"once again", LeadIn::kCorrective},
        {"again", LeadIn::kCorrective},
        {"no no", LeadIn::kCorrective},
        {"nope", LeadIn::kCorrective},
        {"nah", LeadIn::kCorrective},
        {"no", LeadIn::kCorrective},
        {"ugh", LeadIn::kCorrective},
        {"argh", LeadIn::kCorrective},
        {"seriously", LeadIn::kCorrective},
        {"come on", LeadIn::kCorrective},
        {"wrong", LeadIn::kCorrective},
        {"from now on", LeadIn::kInstruction},
        {"going forward", LeadIn::kInstruction},
        {"moving forward", LeadIn::kInstruction},
        {"in the future", LeadIn::kInstruction},
        {"in future", LeadIn::kInstruction},
        {"remember", LeadIn::kInstruction},
        {"reminder", LeadIn::kInstruction},
        {"as a rule", LeadIn::kInstruction},
        {"by the way", LeadIn::kNeutral},
        {"thank you", LeadIn::kNeutral},
        {"thanks", LeadIn::kNeutral},
        {"okay", LeadIn::kNeutral},
        {"ok", LeadIn::kNeutral},
        {"so", LeadIn::kNeutral},
        {"and", LeadIn::kNeutral},
        {"also", LeadIn::kNeutral},
        {"but", LeadIn::kNeutral},
        {"hey", LeadIn::kNeutral},
        {"wait", LeadIn::kNeutral},
        {"look", LeadIn::kNeutral},
        {"listen", LeadIn::kNeutral},
        {"actually", LeadIn::kNeutral},
        {"btw", LeadIn::kNeutral},
        {"please", LeadIn::kNeutral},
        {"pls", LeadIn::kNeutral},
        {"plz", LeadIn::kNeutral},
        {"kindly", LeadIn::kNeutral},
        {"note", LeadIn::kNeutral},
        {"important", LeadIn::kNeutral},
        {"just", LeadIn::kNeutral},
        {"then", LeadIn::kNeutral},
        {"oh", LeadIn::kNeutral},
        {"hmm", LeadIn::kNeutral},
        {"well", LeadIn::kNeutral},
        {"yes", LeadIn::kNeutral},
        {"yeah", LeadIn::kNeutral},
        {"great", LeadIn::kNeutral},
        {"good", LeadIn::kNeutral},
        {"cool", LeadIn::kNeutral},
        {"fine", LeadIn::kNeutral},
        {"sorry", LeadIn::kNeutral},
        {"here", LeadIn::kNeutral},
        {"in general", LeadIn::kNeutral},
        {"generally", LeadIn::kNeutral},
        {"in this project", LeadIn::kNeutral},
        {"in this repo", LeadIn::kNeutral},
    };
    // Sorting by length lets entries be added above in any order. "no no" is tried before "no",
    // and "how many times do i have to say it" before "how many times".
    std::stable_sort(p.begin(), p.end(), [](const Phrase& a, const Phrase& b) {
      return a.text.size() > b.text.size();
    });
    return p;
  }();
  return phrases;
}

// How an instruction may be phrased after the openings, and what it means.
struct Modal {
  // Lower case with a trailing space, because readCorrection compares it as a plain prefix of the
  // lowered sentence and the space stands in for a word boundary.
  std::string_view text;
  bool negates;                // the rule forbids what follows
  bool strips;                 // the phrase is not part of the rule text
  bool after_lead_in = false;  // only after "I told you" and the like
};

const std::vector<Modal>& modals() {
  // The first match wins, so a longer form must stand before its own prefix: "you should never "
  // before "you should ", and "to never " before "to ". In the other order, "never" would be left
  // in the body and the negation missed.
  static const std::vector<Modal> m = {
      {"you should never ", true, false},
      {"you must never ", true, false},
      {"you should not ", true, true},
      {"you shouldn't ", true, true},
      {"you must not ", true, true},
      {"you mustn't ", true, true},
      {"you should always ", false, false},
      {"you must always ", false, false},
      {"you need to always ", false, false},
      {"you should ", false, true},
      {"you must ", false, true},
      {"you need to ", false, true},
      {"you have to ", false, true},
      {"you're supposed to ", false, true},
      {"you are supposed to ", false, true},
      {"we always ", false, false},
      {"we never ", true, false},
      {"we don't ", true, false},
      {"we use ", false, false},
      {"not to ", true, true, true},
      {"never to ", true, true, true},
      {"always to ", false, true, true},
      {"to always ", false, false, true},
      {"to never ", true, false, true},
      {"to ", false, true, true},
  };
  return m;
}

// Opening words of a standing instruction. Strong ones stand alone; a bare
// imperative ("use …") counts only when said as a correction, after an
// instruction opening, or with a contrast ("instead of", ", not").
struct Cue {
  std::string_view text;
  // A negative cue stays in the rule text and sets the polarity, which also decides whether
  // readCorrection still has to add "Don't".
  bool negative;
  bool strong;
};

const std::vector<Cue>& cues() {
  // The first match wins here too, so "no more " has to come before "no ".
  static const std::vector<Cue> c = {
      {"never ", true, true},        {"don't ", true, true},        {"dont ", true, true},
      {"do not ", true, true},       {"stop ", true, true},         {"quit ", true, true},
      {"avoid ", true, true},        {"no more ", true, true},      {"always ", false, true},
      {"make sure ", false, true},   {"remember to ", false, true}, {"be sure to ", false, true},
      {"ensure ", false, true},      {"keep ", false, true},        {"no ", true, true},
      {"only ", false, false},       {"prefer ", false, false},     {"stick to ", false, false},
      {"stick with ", false, false}, {"use ", false, false},        {"write ", false, false},
      {"run ", false, false},        {"put ", false, false},        {"add ", false, false},
      {"give ", false, false},       {"answer ", false, false},     {"reply ", false, false},
      {"respond ", false, false},    {"format ", false, false},     {"name ", false, false},
      {"check ", false, false},      {"test ", false, false},       {"commit ", false, false},
      {"ask ", false, false},        {"explain ", false, false},    {"show ", false, false},
      {"wait ", false, false},
  };
  return c;
}

// "don't worry", "never mind", "no problem", "keep going": idioms that look
// like rules but are not.
bool isIdiom(std::string_view cue, std::string_view rest) {
  // Compared as prefixes of what follows the cue, so "worry" also covers "worry about it". "get "
  // carries a space to keep it from matching longer words.
  static const std::array<std::string_view, 15> negative = {
      "worry", "mind",  "bother",   "care",         "know",  "think", "understand", "see",
      "get ",  "panic", "hesitate", "forget about", "sweat", "rush",  "problem"};
  static const std::array<std::string_view, 12> after_no = {
      "problem", "worries", "thanks", "idea",   "need",     "rush",
      "way",     "doubt",   "clue",   "matter", "big deal", "one"};
  static const std::array<std::string_view, 4> after_keep = {"going", "in mind", "it up", "up the"};
  auto any = [&](const auto& list) {
    for (std::string_view idiom : list) {
      if (rest.substr(0, idiom.size()) == idiom) return true;
    }
    return false;
  };
  // "keep " and "no " have idiom lists of their own; other cues use the general negative list. The
  // caller asks only for negative cues and "keep ".
  if (cue == "keep ") return any(after_keep);
  if (cue == "no ") return any(after_no);
  return any(negative);
}

// Said about this one piece of work, not as a standing rule.
bool isOneOff(std::string_view body) {
  // The leading space keeps a mark from matching inside a longer word. The body must already be in
  // lower case.
  static const std::array<std::string_view, 8> marks = {" for this ", " this one", " this time",
                                                        " for now",   " on line ", " in this file",
                                                        " right now", " today"};
  for (std::string_view mark : marks) {
    if (body.find(mark) != std::string_view::npos) return true;
  }
  // " here" counts only at the very end, so "always say where here documents end" is not taken as
  // a one-off. The caller trims closing punctuation and "please" first, which lets "always use
  // tabs here, please." be recognised.
  return body.ends_with(" here");
}

// "no" opens a sentence as a refusal ("No, use …", "No don't …") unless it
// heads a rule itself ("No any in TypeScript").
bool noIsRefusal(std::string_view text, size_t after) {
  // `after` is the offset just past "no". Punctuation or the end of the text there, as in "no, use
  // tabs", makes it a refusal without looking further.
  if (after >= text.size() || text[after] != ' ') return true;
  std::string_view next = text.substr(after + 1);
  // Words that begin a clause of their own after a refusal. "no don't do that" matches and loses
  // its "no", while "no any in typescript" matches nothing and keeps it as the head of the rule.
  for (std::string_view word : {"don't", "dont", "do not", "never", "stop", "always", "please",
                                "you", "i ", "i'", "we ", "that", "it", "this", "use ", "just"}) {
    if (next.substr(0, word.size()) == word) return true;
  }
  return false;
}

// Demands a word boundary after the phrase, so "no" does not match "now" and "so" does not match
// "some".
bool startsWithWord(std::string_view text, std::string_view phrase) {
  if (text.substr(0, phrase.size()) != phrase) return false;
  return text.size() == phrase.size() || !isWordChar(text[phrase.size()]);
}

// Returns the first offset at or after p that holds something other than a separator, never beyond
// text.size(), so callers can pass the result to substr.
size_t skipSeparators(std::string_view text, size_t p) {
  // Em dash, en dash and ellipsis take three bytes each in UTF-8, so they are compared as strings
  // and cannot join the single-character test below.
  static const std::array<std::string_view, 3> dashes = {"\xE2\x80\x94", "\xE2\x80\x93",
                                                         "\xE2\x80\xA6"};
  while (p < text.size()) {
    const char c = text[p];
    if (c == ' ' || c == ',' || c == ':' || c == '!' || c == '.' || c == '-' || c == '*' ||
        c == '_' || c == '"' || c == '(' || c == ')') {
      ++p;
      continue;
    }
    bool dash = false;
    for (std::string_view d : dashes) {
      if (text.substr(p, d.size()) == d) {
        p += d.size();
        dash = true;
        break;
      }
    }
    if (!dash) break;
  }
  return p;
}

// Looks behind closing quotes and brackets, so a question ending in ?" or ?) is still recognised.
bool endsAsQuestion(std::string_view sentence) {
  size_t end = sentence.find_last_not_of(" \"')]");
  return end != std::string_view::npos && sentence[end] == '?';
}

// Removes what closes a remark but is no part of the rule.
std::string trimTail(std::string text) {
  static const std::array<std::string_view, 12> tails = {
      " please", " pls",    " thanks",     " thank you", " again",    " ok",
      " okay",   " for me", " ever again", " anymore",   " any more", " dude"};
  bool changed = true;
  // Punctuation and closing words can alternate, so passes repeat until nothing changes. "never
  // use var again, please." loses the full stop, " please", the comma and then " again", leaving
  // "never use var".
  while (changed) {
    changed = false;
    while (!text.empty() && std::string_view(" .,!;:-\"'").find(text.back()) != std::string::npos) {
      text.pop_back();
      changed = true;
    }
    std::string lower = lowerAscii(text);
    for (std::string_view tail : tails) {
      // At least nine characters must remain before the tail, so short remarks keep their wording:
      // "stop again" has 10 characters, not more than 6 + 8, and stays whole.
      if (lower.size() > tail.size() + 8 && lower.ends_with(tail)) {
        text.resize(text.size() - tail.size());
        changed = true;
        break;
      }
    }
  }
  return text;
}

// Words that say nothing about a rule's subject. "never", "dont" and "not" are among them, so
// tokens do not carry polarity and sameRule has to compare it separately. contentTokens removes
// apostrophes before the lookup, hence spellings such as "dont" and "youre".
const std::set<std::string>& stopwords() {
  static const std::set<std::string> words = {
      "a",         "an",       "the",    "to",      "of",     "in",       "on",     "for",
      "with",      "and",      "or",     "but",     "it",     "its",      "is",     "are",
      "be",        "been",     "was",    "were",    "this",   "that",     "these",  "those",
      "i",         "me",       "my",     "you",     "your",   "youre",    "we",     "our",
      "us",        "they",     "them",   "their",   "please", "always",   "never",  "dont",
      "do",        "does",     "doing",  "not",     "no",     "stop",     "just",   "ever",
      "again",     "all",      "so",     "then",    "when",   "what",     "which",  "there",
      "here",      "as",       "at",     "by",      "from",   "into",     "up",     "out",
      "about",     "can",      "will",   "would",   "should", "must",     "need",   "have",
      "has",       "had",      "make",   "sure",    "use",    "instead",  "rather", "than",
      "keep",      "like",     "one",    "thing",   "things", "time",     "times",  "told",
      "tell",      "also",     "really", "very",    "more",   "only",     "ok",     "okay",
      "now",       "im",       "ive",    "avoid",   "quit",   "remember", "ensure", "every",
      "each",      "some",     "thanks", "anymore", "prefer", "stick",    "if",     "it's",
      "get",       "got",      "let",    "lets",    "want",   "whenever", "unless", "yourself",
      "something", "anything", "stuff",  "way",
  };
  return words;
}

// Applied before the stopword test and before stemming. Both singular and plural are therefore
// listed, and "cannot" becomes "can", which is then dropped as a stopword.
const std::map<std::string, std::string>& synonyms() {
  static const std::map<std::string, std::string> words = {
      {"js", "javascript"}, {"ts", "typescript"}, {"py", "python"},  {"repo", "repository"},
      {"pr", "pull"},       {"prs", "pull"},      {"cannot", "can"}, {"shouldnt", "should"},
      {"doesnt", "does"},   {"unittest", "test"}, {"specs", "test"}, {"spec", "test"},
  };
  return words;
}

bool isVowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

// A light suffix stripper: enough to meet "tests"/"testing"/"tested" and
// "comments"/"commenting" without a dictionary.
std::string stem(std::string word) {
  // Undoes the consonant doubled before a suffix: "running" gives "runn", then "run". Double l, s
  // and z usually belong to the word, so "calling" stays "call" and "passing" stays "pass"; the
  // length limit protects "add" from "adding".
  auto undouble = [](std::string& w) {
    const size_t n = w.size();
    if (n >= 4 && w[n - 1] == w[n - 2] && !isVowel(w[n - 1]) && w[n - 1] != 'l' &&
        w[n - 1] != 's' && w[n - 1] != 'z') {
      w.pop_back();
    }
  };
  // At most one ending of this chain is removed, and the length limits leave short words such as
  // "bring" and "need" alone. The result need not be a word, as it is only compared with other
  // stems.
  if (word.size() > 5 && word.ends_with("ing")) {
    word.resize(word.size() - 3);
    undouble(word);
  } else if (word.size() > 4 && word.ends_with("ied")) {
    word.resize(word.size() - 3);
    word += 'y';
  } else if (word.size() > 4 && word.ends_with("ed")) {
    word.resize(word.size() - 2);
    undouble(word);
  } else if (word.size() > 4 && word.ends_with("ies")) {
    word.resize(word.size() - 3);
    word += 'y';
  } else if (word.size() > 4 && (word.ends_with("ches") || word.ends_with("shes") ||
                                 word.ends_with("sses") || word.ends_with("xes"))) {
    word.resize(word.size() - 2);
  } else if (word.size() > 3 && word.back() == 's' && !word.ends_with("ss") &&
             !word.ends_with("us") && !word.ends_with("is")) {
    word.pop_back();
  }
  if (word.size() > 4 && word.ends_with("ly")) word.resize(word.size() - 2);
  // Dropping a final "e" brings base forms to the same stem as their inflections: "cache",
  // "caches", "cached" and "caching" all end as "cach".
  if (word.size() > 4 && word.back() == 'e') word.pop_back();
  // British and American spellings meet: "apologis(e)" → "apologiz".
  if (word.size() > 5 && word.ends_with("is")) word.back() = 'z';
  return word;
}

}  // namespace

// Identifies one sentence by its place, for example "<session_key>#4#0" for the first sentence of
// the message at index 4. A change to how turns are split into sentences shifts these keys.
std::string Correction::key() const {
  return session_key + "#" + std::to_string(message_index) + "#" + std::to_string(sentence_index);
}

// Reduces text to the set of stems that name its subject. Order and repetition are lost, so "tabs
// for indentation" and "indentation: tabs" give equal sets.
std::set<std::string> contentTokens(const std::string& text) {
  std::set<std::string> tokens;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    std::string w;
    for (char c : word) {
      if (c != '\'') w += c;
    }
    word.clear();
    if (auto synonym = synonyms().find(w); synonym != synonyms().end()) w = synonym->second;
    // Single characters are dropped along with the stopwords.
    if (w.size() < 2 || stopwords().count(w)) return;
    w = stem(w);
    // Checked again because stemming can turn a word into a stopword: "keeping" becomes "keep",
    // and "uses" becomes "use".
    if (w.size() < 2 || stopwords().count(w)) return;
    tokens.insert(w);
  };
  for (char c : lowerAscii(text)) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'' ||
        static_cast<unsigned char>(c) >= 0x80) {
      word += c;
    } else {
      flush();
    }
  }
  flush();
  return tokens;
}

// Shared tokens divided by distinct tokens overall. {tab, indent} against {tab, indent, space}
// gives 2 / (2 + 3 - 2), about 0.67.
double jaccard(const std::set<std::string>& a, const std::set<std::string>& b) {
  // Avoids dividing zero by zero, and makes two empty sets count as unlike.
  if (a.empty() && b.empty()) return 0;
  size_t common = 0;
  for (const std::string& token : a) common += b.count(token);
  return static_cast<double>(common) / static_cast<double>(a.size() + b.size() - common);
}

// Tells whether two corrections state the same rule. Opposite polarity or an empty set rules it
// out, so "always use tabs" never joins "never use tabs".
bool sameRule(const std::set<std::string>& a, bool a_negative, const std::set<std::string>& b,
              bool b_negative) {
  if (a_negative != b_negative || a.empty() || b.empty()) return false;
  size_t common = 0;
  for (const std::string& token : a) common += b.count(token);
  // A short rule wholly contained in a longer one is the same rule even when the ratio is low: two
  // tokens inside a set of ten score only 0.2. At least two must be shared, since a single common
  // word such as "test" says too little.
  if (common >= 2 && common == std::min(a.size(), b.size())) return true;
  return jaccard(a, b) >= kSameRuleJaccard;
}

// Parses one sentence in stages: strip openings, match a modal, match a cue, reject idioms and
// one-offs, then compose the rule. Each stage moves p forward through the lowered text. `out` is
// written only on success, and the session and position fields are left for extractCorrections to
// fill.
bool readCorrection(const std::string& raw, Correction& out) {
  const std::string sentence = collapseSpace(plainQuotes(raw));
  if (sentence.empty() || endsAsQuestion(sentence)) return false;
  const std::string lower = lowerAscii(sentence);
  std::string_view text(lower);

  bool corrective = false;
  bool instruction = false;
  size_t p = skipSeparators(text, 0);
  for (bool progressed = true; progressed && p < text.size();) {
    progressed = false;
    for (const Phrase& phrase : leadIns()) {
      if (startsWithWord(text.substr(p), phrase.text)) {
        // A "no" that heads the rule is left in place, to be picked up later by the "no " cue.
        if (phrase.text == "no" && !noIsRefusal(text, p + 2)) continue;
        corrective = corrective || phrase.kind == LeadIn::kCorrective;
        instruction = instruction || phrase.kind != LeadIn::kNeutral;
        p = skipSeparators(text, p + phrase.text.size());
        progressed = true;
        break;
      }
    }
  }

  bool negated = false;
  bool directed = false;  // "you should …", "I told you to …": what follows is the rule
  for (const Modal& modal : modals()) {
    if (modal.after_lead_in && !instruction) continue;
    if (text.substr(p, modal.text.size()) != modal.text) continue;
    negated = modal.negates;
    directed = true;
    if (modal.strips) {
      p += modal.text.size();
    } else {
      // Drops the first word, then any auxiliary. "you must never push" becomes "must never push"
      // and then "never push", so the cue table still sees "never ".
      p += modal.text.find(' ') + 1;  // keep "always"/"never" as the rule's head
      for (std::string_view aux : {"should ", "must ", "need to "}) {
        if (text.substr(p, aux.size()) == aux) p += aux.size();
      }
    }
    break;
  }
  p = skipSeparators(text, p);
  // Nothing is left after the openings, as with a bare "No." or "Wrong again."; extractCorrections
  // still uses such a sentence to mark the turn.
  if (p >= text.size()) return false;

  const Cue* cue = nullptr;
  for (const Cue& candidate : cues()) {
    if (text.substr(p, candidate.text.size()) == candidate.text) {
      cue = &candidate;
      break;
    }
  }
  const std::string_view rest = text.substr(p);
  // "Use tabs, not spaces" passes on its contrast alone, while a plain "Use tabs" without other
  // evidence is treated as a request for the task at hand.
  const bool contrast = rest.find(" instead of ") != std::string_view::npos ||
                        rest.find(" rather than ") != std::string_view::npos ||
                        rest.find(", not ") != std::string_view::npos;
  // A modal can stand in for a cue: "you should indent with tabs" has no listed opening word but
  // is still directed.
  if (!cue && !directed) return false;
  if (cue && !cue->strong && !directed && !corrective && !instruction && !contrast) return false;
  if (cue && (cue->negative || cue->text == "keep ") &&
      isIdiom(cue->text, rest.substr(cue->text.size()))) {
    return false;
  }
  // Examples after a colon or ", like" illustrate the rule; they are not it.
  std::string body = sentence.substr(p);
  for (std::string_view cut :
       {": ", ", like ", ", e.g", " e.g.", ", such as ", ", so ", ", by the way", " btw"}) {
    size_t at = lowerAscii(body).find(cut);
    // Requiring at > 0 keeps the body from being cut to nothing. "Never log secrets: tokens, keys"
    // becomes "Never log secrets".
    if (at != std::string::npos && at > 0) body.resize(at);
  }
  body = trimTail(body);
  if (isOneOff(lowerAscii(body))) return false;
  const bool negative = negated || (cue && cue->negative);
  std::string rule;
  // The negation was stripped together with the modal and has to be put back: "you should not
  // commit secrets" leaves "commit secrets" and becomes "Don't commit secrets". If the body
  // already opens with a negative cue, adding it would negate twice.
  if (negated && (!cue || !cue->negative)) {
    rule = "Don't " + body;
  } else {
    rule = body;
    // substr(4) keeps the space after "dont", so only the word itself is replaced.
    if (lowerAscii(rule).starts_with("dont ")) rule = "Don't" + rule.substr(4);
  }
  if (!rule.empty()) rule[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(rule[0])));
  if (rule.size() > 200) {
    // Cuts at a space no later than byte 197, which with the three-byte ellipsis keeps a shortened
    // rule within 200 bytes.
    size_t cut = rule.rfind(' ', 197);
    rule = rule.substr(0, cut == std::string::npos ? 197 : cut) + "…";
  } else {
    // trimTail has already removed closing punctuation, so the full stop is not doubled.
    rule += '.';
  }

  // Too little to be a rule: "stop here", "never again".
  size_t words = std::count(body.begin(), body.end(), ' ') + 1;
  std::set<std::string> tokens = contentTokens(body);
  // "you should test" is refused here: its body is the single word "test". The check uses the
  // trimmed body rather than the finished rule, so an added "Don't" does not count as a word.
  if (tokens.empty() || words < 2) return false;

  // Unlike the rule, the quote keeps the openings and the original casing, showing what the user
  // said.
  out.quote = sentence.size() > 240 ? sentence.substr(0, sentence.rfind(' ', 237)) + "…" : sentence;
  out.rule = rule;
  out.negative = negative;
  out.corrective = corrective;
  // Taken from the body alone, so stripped openings and cut examples do not influence which group
  // the correction joins.
  out.tokens = std::move(tokens);
  return true;
}

std::vector<Correction> extractCorrections(const MemorySession& session) {
  std::vector<Correction> found;
  for (size_t i = 0; i < session.messages.size(); ++i) {
    const MemoryMessage& message = session.messages[i];
    if (message.role != "user") continue;
    const std::vector<std::string> sentences = sentencesOf(proseOf(message.text));
    // A turn that opens with "No." or "Wrong again." corrects with every rule in it.
    bool turn_corrective = false;
    // Held back until the whole turn has been read, because a later sentence can still set
    // turn_corrective for rules found before it.
    std::vector<Correction> in_turn;
    for (size_t s = 0; s < sentences.size(); ++s) {
      Correction c;
      const std::string lower = lowerAscii(sentences[s]);
      // Runs before readCorrection and whatever its outcome, so "No." marks the turn although it
      // yields no rule. The flag only changes the corrective mark of rules that were accepted; it
      // does not get a bare imperative accepted.
      for (const Phrase& phrase : leadIns()) {
        if (phrase.kind == LeadIn::kCorrective && startsWithWord(lower, phrase.text)) {
          turn_corrective = true;
          break;
        }
      }
      if (!readCorrection(sentences[s], c)) continue;
      c.session_id = session.id;
      c.session_key = session.source + ":" + session.external_id;
      c.session_title = session.title;
      c.source = session.source;
      c.session_created_at = session.created_at;
      // Counts messages of all roles, while sentence_index counts all sentences of the turn,
      // including those without a rule. Together with session_key they make up key().
      c.message_index = static_cast<int>(i);
      c.sentence_index = static_cast<int>(s);
      // Records that the turn directly follows an assistant message; reason() takes that as a sign
      // of correction even without a corrective opening.
      c.after_assistant = i > 0 && session.messages[i - 1].role == "assistant";
      in_turn.push_back(std::move(c));
    }
    for (Correction& c : in_turn) {
      c.corrective = c.corrective || turn_corrective;
      found.push_back(std::move(c));
    }
  }
  return found;
}

// Describes how the rule came about. It needs `sessions` to be set already and counts a session
// once, however many corrections it holds.
std::string RuleGroup::reason() const {
  std::set<std::string> corrected;
  for (const Correction& c : members) {
    if (c.corrective || c.after_assistant) corrected.insert(c.session_key);
  }
  // Said as a correction, or in answer to the assistant, in most of its
  // sessions: "corrected"; else (instructions up front) "asked for".
  const bool correcting = static_cast<int>(corrected.size()) * 2 >= sessions;
  // Half of the sessions is enough: 1 of 2 gives "corrected this in 2 sessions", while 1 of 3
  // gives "asked for this in 3 sessions".
  std::string verb = correcting ? "corrected this" : "asked for this";
  return verb +
         (sessions == 1 ? std::string(" once") : " in " + std::to_string(sessions) + " sessions");
}

// Greedy grouping in a single pass: a correction joins one group or starts a new one, and groups
// are not merged afterwards. The result therefore depends on the order of visiting, which is why
// sessions are sorted first.
std::vector<RuleGroup> groupCorrections(const std::vector<MemorySession>& sessions) {
  std::vector<const MemorySession*> ordered;
  for (const MemorySession& s : sessions) ordered.push_back(&s);
  // Source and external id break ties in time, so sessions that differ in them are visited in the
  // same order however the caller arranged them. Only pointers are sorted; the sessions stay where
  // they are.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const MemorySession* a, const MemorySession* b) {
                     if (a->created_at != b->created_at) return a->created_at < b->created_at;
                     if (a->source != b->source) return a->source < b->source;
                     return a->external_id < b->external_id;
                   });

  std::vector<RuleGroup> groups;
  for (const MemorySession* session : ordered) {
    for (Correction& c : extractCorrections(*session)) {
      // Join the group holding the most similar member; ties go to the older group.
      int best = -1;
      double best_score = -1;
      for (size_t g = 0; g < groups.size(); ++g) {
        // Matching any one member is enough to join, so a group can hold two corrections that
        // would not match each other directly.
        for (const Correction& m : groups[g].members) {
          if (!sameRule(c.tokens, c.negative, m.tokens, m.negative)) continue;
          const double score = jaccard(c.tokens, m.tokens);
          // The strict comparison is what leaves a tie with the older group.
          if (score > best_score) {
            best_score = score;
            best = static_cast<int>(g);
          }
        }
      }
      if (best < 0) {
        groups.emplace_back();
        best = static_cast<int>(groups.size()) - 1;
      }
      // The move comes last because the search above still reads c.tokens. `c` belongs to the
      // temporary list returned by extractCorrections, so nothing else uses it afterwards.
      groups[best].members.push_back(std::move(c));
    }
  }

  for (RuleGroup& group : groups) {
    std::set<std::string> seen;
    for (const Correction& c : group.members) seen.insert(c.session_key);
    // Counts distinct sessions, not members, so repeating a rule three times in one chat still
    // counts as one.
    group.sessions = static_cast<int>(seen.size());
    // The clearest member: the one most like the rest (a medoid), then the
    // shorter rule, then the earlier one.
    double best_total = -1;
    for (size_t i = 0; i < group.members.size(); ++i) {
      double total = 0;
      for (size_t j = 0; j < group.members.size(); ++j) {
        if (i != j) total += jaccard(group.members[i].tokens, group.members[j].tokens);
      }
      // Read before the first assignment, so representative must start as a valid index. At i = 0
      // any total beats -1, which makes member 0 the first candidate.
      const Correction& current = group.members[group.representative];
      // The small tolerance treats sums that differ only by rounding as equal. With pair scores AB
      // = 1, AC = 0.5 and BC = 0.5, A and B both total 1.5, so B replaces A only if its rule is
      // shorter.
      const bool better =
          total > best_total + 1e-9 ||
          (total > best_total - 1e-9 && group.members[i].rule.size() < current.rule.size());
      if (better) {
        best_total = total;
        group.representative = i;
      }
    }
  }
  // Most widely repeated rules come first. The stable sort keeps groups with equal counts in the
  // order they were first seen.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const RuleGroup& a, const RuleGroup& b) { return a.sessions > b.sessions; });
  return groups;
}

}  // namespace lumenary::server::rules
