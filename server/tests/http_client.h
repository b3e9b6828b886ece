// A small blocking HTTP/1.1 client for the server tests: one request per
// connection, chunked bodies decoded, and a server-sent-events reader that
// follows the client's framing rules. Every wait has a deadline.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumenary::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

HttpResponse httpRequest(uint16_t port, const std::string& method, const std::string& target,
                         const Headers& headers = {}, const std::string& body = "");

class EventStream {
 public:
  EventStream(uint16_t port, const std::string& method, const std::string& target,
              const Headers& headers = {}, const std::string& body = "");
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  int status() const { return status_; }
  std::string header(const std::string& name) const;
  // The next record, or nothing when the body ended. Fails the test on timeout.
  std::optional<nlohmann::json> next(int timeout_ms = 10000);
  // Every remaining record until the body ends.
  std::vector<nlohmann::json> rest(int timeout_ms = 20000);
  std::string rawBody() const { return raw_; }
  // Reads the rest of the body without interpreting it.
  std::string readBody(int timeout_ms = 10000) {
    while (fill(timeout_ms)) {
    }
    return raw_;
  }

 private:
  bool fill(int timeout_ms);  // decodes more body; false at the end
  int fd_ = -1;
  int status_ = 0;
  std::map<std::string, std::string> headers_;
  std::string wire_;     // undecoded bytes after the header
  std::string decoded_;  // decoded body not yet split into events
  std::string raw_;      // everything decoded so far
  bool chunked_ = false;
  bool ended_ = false;
};

}  // namespace lumenary::testing
