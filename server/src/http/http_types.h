// Plain request and response records passed between the network layer and
// the handlers, so handlers compile without Beast.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace lumenary::server {

struct Request {
  std::string method;
  std::string path;                            // raw path, still percent-encoded
  std::string query;                           // text after '?', without it
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

}  // namespace lumenary::server
