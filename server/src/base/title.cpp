/*
 * Cuts a message down to a one-line title in three passes: trim the first line, collapse its runs
 * of blanks, then shorten it by byte length.
 */
#include "base/title.h"

namespace lumenary::server {

namespace {

std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

std::string titleFromMessage(const std::string& message) {
  std::string line = trim(message.substr(0, message.find('\n')));
  std::string collapsed;
  bool space = false;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\r') {
      space = true;
      continue;
    }
    if (space && !collapsed.empty()) collapsed += ' ';
    space = false;
    collapsed += c;
  }
  constexpr size_t kMax = 60;
  if (collapsed.size() <= kMax) return collapsed;
  // A space at index 60 still counts, which keeps 60 bytes. A last space before index 30 would
  // waste over half the room, so the text is cut near 60 instead; the ellipsis comes on top.
  size_t cut = collapsed.rfind(' ', kMax);
  if (cut == std::string::npos || cut < kMax / 2) {
    cut = kMax;
    // Never split a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(collapsed[cut]) & 0xC0) == 0x80) --cut;
  }
  return collapsed.substr(0, cut) + "…";
}

}  // namespace lumenary::server
