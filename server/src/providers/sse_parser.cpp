/*
 * Splits a byte stream into lines and gathers their fields into events. Unfinished lines and
 * events stay in the members between feed() calls, so chunk borders may fall anywhere.
 */
#include "providers/sse_parser.h"

namespace lumenary::server {

std::vector<SseEvent> SseParser::feed(std::string_view bytes) {
  std::vector<SseEvent> out;
  for (char c : bytes) {
    // With "\r" ending one chunk and "\n" starting the next, the flag keeps the pair from counting
    // as two line ends, which would close the event early.
    if (skip_lf_) {
      skip_lf_ = false;
      if (c == '\n') continue;
    }
    if (c == '\r' || c == '\n') {
      skip_lf_ = c == '\r';
      line(line_, out);
      line_.clear();
      continue;
    }
    line_ += c;
  }
  return out;
}

void SseParser::line(std::string_view text, std::vector<SseEvent>& out) {
  if (text.empty()) {
    // Blank lines without preceding data produce no event.
    if (has_data_) out.push_back(std::move(current_));
    current_ = SseEvent{};
    has_fields_ = false;
    has_data_ = false;
    return;
  }
  if (text[0] == ':') return;
  has_fields_ = true;
  const size_t colon = text.find(':');
  std::string_view name = text.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = text.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  }
  if (name == "data") {
    // A flag rather than a test for empty text, so an empty first data line still counts: "data:"
    // then "data: x" gives "\nx".
    if (has_data_) current_.data += '\n';
    current_.data += value;
    has_data_ = true;
  } else if (name == "event") {
    current_.event = std::string(value);
  }
}

}  // namespace lumenary::server
