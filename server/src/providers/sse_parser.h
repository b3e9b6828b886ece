// Incremental parser of a server-sent-events body as providers send it: feed
// bytes in whatever pieces the network delivers, get whole events back.
// Lines end in "\n", "\r\n" or "\r"; "data:" lines of one event are joined
// with "\n"; comment lines (":") are skipped; a blank line ends an event.
// Not thread-safe; one parser per response.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumenary::server {

struct SseEvent {
  std::string event;  // the "event:" field, empty when absent
  std::string data;
};

class SseParser {
 public:
  std::vector<SseEvent> feed(std::string_view bytes);
  // Bytes received that do not yet form a whole event (a cut stream leaves some).
  bool hasPartialEvent() const { return !line_.empty() || has_fields_; }

 private:
  void line(std::string_view text, std::vector<SseEvent>& out);

  std::string line_;
  bool skip_lf_ = false;  // the previous line ended in "\r"
  SseEvent current_;
  bool has_fields_ = false;
  bool has_data_ = false;
};

}  // namespace lumenary::server
